// The HPACK decoder of the inbound direction (RFC 7541) and the admission of decoded fields into
// the header block under assembly.
//
// Theory of operation. The frame decoder owns one `HpackDecoder` per connection and one
// `HeaderBlock` per header block in progress. It calls `decode_header_block` once for the HEADERS
// frame and once per CONTINUATION frame, each time with the block bytes not yet decoded (`buf`):
// every representation decoded completely is removed from the front of `buf`, so a pass that ends
// with a NeedMore result leaves exactly the bytes of the representation that was cut short, and
// the next frame's payload is appended after them.
//
// Every decoded field goes through `admit_decoded_field`, which files it into the block (regular
// fields into `fields`, pseudo-headers into `pseudo`) or drops it, and keeps the two size limits:
// a soft one (`max_header_list_size`) past which fields are dropped, and a hard abuse cap (four
// times that) past which decoding stops and the connection must end. All that admission and the
// size-update rule remember lives in the `HeaderBlock`, not in the pass: a block decodes to the
// same outcome however the peer cut it into frames.
//
// Strings are not copied where that can be avoided: raw strings are slices of the received
// bytes, Huffman strings are decoded into one reusable scratch buffer and split off it, and an
// indexed field shares the bytes of its table entry. Only a new dynamic-table entry is copied,
// once, so that the table never keeps a received frame alive: entries are laid side by side in
// shared blocks (a large one gets a block of its own), and since the table evicts oldest first,
// the blocks it keeps alive stay within a small multiple of its size limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/bytes.h"
#include "engine/http1/headers.h"
#include "engine/http2/hpack_table.h"

namespace corvale::h2::hpack {

// Outcome of a decoding pass. Codes 0 to 11 are the HPACK decoding failures, 19 and 20 the block
// outcomes; the numbers are those of the frame decoder's frame errors.
enum class DecodeResult : uint8_t {
  // NeedMore family: the input ended inside a representation.
  NeedMoreUnexpectedEndOfStream = 0,  // where a string began; also a literal with an empty name
  NeedMoreIntegerUnderflow = 1,       // inside a prefixed integer
  NeedMoreStringUnderflow = 2,        // a string longer than the bytes left
  InvalidRepresentation = 3,          // never produced
  InvalidIntegerPrefix = 4,           // never produced
  InvalidTableIndex = 5,              // index 0, or past the end of the dynamic table
  InvalidHuffmanCode = 6,             // no such code, the EOS code, or bad padding
  InvalidUtf8 = 7,                    // a bad name or value (see decode_header_block)
  InvalidStatusCode = 8,              // an indexed-name :status whose value is not a status
  InvalidPseudoheader = 9,            // a literal name starting with ':' that is no pseudo-header
  InvalidMaxDynamicSize = 10,         // a size update after a field, or above the allowed size
  IntegerOverflow = 11,               // an integer longer than 5 octets
  MalformedMessage = 19,              // the block decoded but the message is malformed
  HeaderListWayTooLarge = 20,         // the decoded list passed the abuse cap
  Ok = 255,
};

inline constexpr bool is_need_more(DecodeResult r) noexcept {
  return static_cast<uint8_t>(r) <= 2;
}
// The text that error messages show: "NeedMore(UnexpectedEndOfStream)", "NeedMore(IntegerUnderflow)",
// "NeedMore(StringUnderflow)", "InvalidRepresentation", ..., "IntegerOverflow",
// "MalformedMessage", "HeaderListWayTooLarge", and "Ok".
std::string_view decode_result_text(DecodeResult r) noexcept;

// The part of a header block under assembly that decoding fills: the stored fields and what
// admission and the size-update rule remember between the passes of the block. A fresh value
// starts a block; the frame decoder keeps it, with its own framing state, until the block ends.
struct HeaderBlock {
  http::HeaderFields fields;  // stored regular fields, values of one name grouped
  PseudoHeaders pseudo;       // stored pseudo-headers
  uint64_t field_size = 0;    // sum of the sizes of the stored regular fields
  // Set once a field is dropped for size (soft limit or a full fields map); from then on no
  // field of the block is stored.
  bool is_over_size = false;

  // Decoding marks of the whole block.
  uint64_t decoded_size = 0;  // every counted field's size, stored or dropped, saturating
  bool started = false;       // the first pass has begun
  bool field_seen = false;    // a field was decoded: size updates are no longer allowed
  bool regular_seen = false;  // a regular field was counted: pseudo-headers now are malformed
  bool malformed = false;     // the message is malformed; the block ends as a stream error
};

// Files one decoded field into `block`, in this order:
//   1. a regular field named connection, transfer-encoding, upgrade, keep-alive or
//      proxy-connection, a `te` field whose value is not exactly "trailers", or one whose name
//      holds '"' (no token, so no header map may hold it): marks the block malformed and drops
//      the field;
//   2. any other regular field: counted (name + value + 32 added to `decoded_size`); stored while
//      the count stays below `max_header_list_size` and nothing was dropped for size before, else
//      dropped with `is_over_size` set (also when the fields map is full);
//   3. a pseudo-header after a counted regular field, a second one of the same kind, or one whose
//      value holds a byte that a field value may not hold (CR, LF, NUL and the other controls
//      but TAB, 0x7F): marks the block malformed and drops it;
//   4. any other pseudo-header: counted and stored like a regular field.
// Returns true when the count has passed the abuse cap (4 * max_header_list_size, saturating): the
// field is dropped and decoding must stop. Returns false otherwise.
bool admit_decoded_field(HeaderBlock& block, HpackHeader&& field,
                         uint64_t max_header_list_size) noexcept;

class HpackDecoder {
 public:
  // Dynamic table empty with a limit of 4096, the peer allowed size updates up to 4096, no local
  // limit pending.
  HpackDecoder() noexcept;
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;
  HpackDecoder(HpackDecoder&&) noexcept = default;
  HpackDecoder& operator=(HpackDecoder&&) noexcept = default;

  // Announces a local limit for the table size (our SETTINGS_HEADER_TABLE_SIZE, once in force).
  // It takes effect at the start of the next header block: from then on the peer's size updates
  // may not exceed it. When a limit is already pending, the larger of the two stays pending.
  void set_max_size_update(uint64_t size) noexcept;

  // Decodes the bytes of `buf` into `block`, one representation at a time, removing each one
  // decoded completely from the front of `buf`. On the first pass of a block a pending local
  // limit becomes the allowed size. Size updates are allowed until the block's first field.
  // Every field is admitted with admit_decoded_field, and a literal with incremental indexing
  // enters the dynamic table before it is admitted, so the table stays in step with the peer
  // whatever admission decides.
  //
  // Fields are built from a literal name as follows: an empty name is
  // NeedMoreUnexpectedEndOfStream; a name starting with ':' must be one of the six pseudo-headers
  // (else InvalidPseudoheader); :authority, :scheme, :path and :protocol values must be UTF-8,
  // :method a method token and :status three digits starting 1 to 9 (else InvalidUtf8); other
  // names must be below 65536 bytes of lower-case token characters or '"' and their values
  // valid field values (else InvalidUtf8). With an indexed name the same value rules apply,
  // except that a bad :status value is InvalidStatusCode.
  //
  // Returns, by precedence: HeaderListWayTooLarge when admission reached the abuse cap (decoding
  // stopped there); a decoding failure (codes 0 to 11; a NeedMore code means `buf` now starts with
  // the representation that was cut short); MalformedMessage when the block has been marked
  // malformed, in this pass or an earlier one; Ok when `buf` was decoded to its end. After a
  // failure other than NeedMore the table is as far as decoding got and the connection must end.
  // After MalformedMessage the table is exactly as the peer expects for the bytes decoded so far;
  // a block that continues in further frames must still be decoded to its end to keep it so, and
  // every later pass of the block reports MalformedMessage again.
  DecodeResult decode_header_block(HeaderBlock& block, BytesMut& buf,
                                   uint64_t max_header_list_size) noexcept;

  // A field handed out by decode_fields.
  using FieldSink = void (*)(void* ctx, HpackHeader&& field);
  // As decode_header_block without admission: every decoded field goes to `sink` in order, and
  // only `block`'s size-update marks are used. Returns Ok or a decoding failure (codes 0 to 11).
  // For tests, fuzzing and benchmarks.
  DecodeResult decode_fields(HeaderBlock& block, BytesMut& buf, FieldSink sink, void* ctx) noexcept;

  // The entry at a combined-table index (1 to 61 static, 62 + n dynamic), or null for index 0
  // and indices past the last dynamic entry.
  const HpackHeader* table_get(uint64_t index) const noexcept;

  const DynamicTable& table() const noexcept { return table_; }
  // A decoder in the same state: the same table entries (sharing their bytes), limits and pending
  // limit. For tests.
  HpackDecoder clone_for_testing() const noexcept;
  // The largest size update the peer may send in the current block.
  uint64_t last_max_update() const noexcept { return last_max_update_; }
  std::optional<uint64_t> pending_max_size_update() const noexcept { return max_size_update_; }

 private:
  static constexpr std::size_t kScratchCapacity = 4096;
  // Table entries' bytes are copied into blocks of this size, one after another; a larger entry
  // (above a quarter of it) gets a block of its own.
  static constexpr std::size_t kEntryArenaCapacity = 4096;

  // A copy of `name` followed by `value` for a new table entry, in the entry arena.
  Bytes entry_bytes(std::string_view name, std::string_view value) noexcept;
  // Writable room for `n` more bytes at the end of the scratch buffer.
  unsigned char* scratch_room(std::size_t n) noexcept;
  template <class Sink>
  DecodeResult run_pass(HeaderBlock& block, BytesMut& buf, Sink& sink, bool* stopped) noexcept;

  std::optional<uint64_t> max_size_update_;
  uint64_t last_max_update_ = kDefaultHeaderTableSize;
  DynamicTable table_;
  BytesMut scratch_;  // Huffman output; each decoded string is split off its front
  BytesMut entry_arena_;  // the bytes of new table entries, each split off its front
};

}  // namespace corvale::h2::hpack
