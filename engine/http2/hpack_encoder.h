// The HPACK encoder of the outbound direction (RFC 7541).
//
// Theory of operation. `encode_block` writes one header block: first the table-size updates
// queued by `update_max_size`, then the pseudo-headers in a fixed order, then the regular fields
// name by name. Each field is looked up once (`EncoderTable::index_field`): a static match, a
// never-indexed name, a field too large to index, or a dynamic lookup that may insert it. Further
// values of a name are written after its first value without a lookup and never enter the table.
// Every non-empty string is Huffman-coded. The output is fully determined by the fields and the
// encoder's state; the internal layout of the name index is not.
//
// The encoder has no lock; its owner serialises the calls. Blocks must be encoded in the order in
// which the peer will decode them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/alloc.h"
#include "engine/base/bytes.h"
#include "engine/http1/headers.h"
#include "engine/http2/hpack_table.h"

namespace corvale::h2::hpack {

// How one field is written (RFC 7541 section 6).
enum class FieldIndexKind : uint8_t {
  Indexed,        // indexed field, index `index`
  Name,           // literal without indexing (never indexed when sensitive), name index `index`
  Inserted,       // literal with incremental indexing, new name (0x40, name, value)
  InsertedValue,  // literal with incremental indexing, name index `index`
  NotIndexed,     // literal without indexing (0x10 when sensitive), new name
};

struct FieldIndex {
  FieldIndexKind kind;
  uint64_t index = 0;
};

// A field as a lookup sees it: the name and value are borrowed, so looking a field up takes no
// share of its bytes (the table takes one only for an entry it keeps).
struct FieldRef {
  HeaderKind kind = HeaderKind::Field;
  uint16_t status = 0;                    // :status only
  const http::FieldName* name = nullptr;  // regular fields only
  std::string_view value;                 // not for :status
  bool sensitive = false;                 // regular fields only

  static FieldRef of(const HpackHeader& h) noexcept {
    return {h.kind, h.status, h.kind == HeaderKind::Field ? &h.name : nullptr, h.value.view(),
            h.kind == HeaderKind::Field && h.value.sensitive};
  }
  std::string_view name_view() const noexcept {
    return kind == HeaderKind::Field ? name->view() : pseudo_name(kind);
  }
  // Name length + value length + 32, as HpackHeader::size.
  std::size_t size() const noexcept {
    if (kind == HeaderKind::Status) return 7 + 3 + kEntryOverhead;
    return name_view().size() + value.size() + kEntryOverhead;
  }
};

// The dynamic table of the sending direction with an index by name. Entries are numbered by
// insertion; the entry inserted as number i sits at HPACK index 62 + (inserted() - 1 - i).
class EncoderTable {
 public:
  EncoderTable() noexcept = default;
  EncoderTable(const EncoderTable&) = delete;
  EncoderTable& operator=(const EncoderTable&) = delete;
  EncoderTable(EncoderTable&&) noexcept = default;
  EncoderTable& operator=(EncoderTable&&) noexcept = default;

  uint64_t max_size() const noexcept { return max_size_; }
  uint64_t size() const noexcept { return size_; }
  std::size_t len() const noexcept { return len_; }
  // The entry at HPACK index 62 + pos (pos 0 = newest), or null.
  const HpackHeader* entry(std::size_t pos) const noexcept;

  // Decides how `field` is written, in this order: an exact static match is Indexed; :path and
  // the never-indexed regular names (age, authorization, content-length, cookie, etag,
  // if-modified-since, if-none-match, location, set-cookie) are Name with their static index; a
  // field whose entry size times 4 exceeds max_size() times 3 is Name (static name index) or
  // NotIndexed; otherwise the dynamic table is searched by name: the oldest entry with the same
  // value is Indexed; else a sensitive field is Name (newest entry of the name) or, when the name
  // is absent, Name (static name index) or NotIndexed; else the field is inserted, and the result
  // is InsertedValue (the static name index, else the newest same-name entry as it stood before
  // the insertion) or, for a name new to both tables, Inserted. Sensitive fields never enter the
  // table. `value_bytes` holds exactly the value bytes that `field` borrows: the table keeps a
  // share of them (and of the name) if the field enters.
  FieldIndex index_field(const FieldRef& field, const Bytes& value_bytes) noexcept;
  FieldIndex index_field(const HpackHeader& field) noexcept {
    return index_field(FieldRef::of(field), field.value.bytes);
  }

  // Makes `max_size` the limit: 0 empties the table at once (numbering restarts); any other size
  // evicts from the oldest end until the entries fit.
  void resize(uint64_t max_size) noexcept;

 private:
  struct Entry {
    HpackHeader field;
    uint32_t value_hash = 0;  // checked before the values are compared
    uint16_t hash = 0;
    uint64_t next = kNone;  // insertion number of the next newer entry of the same name
  };
  struct Slot {
    uint64_t oldest = kNone;  // kNone: free
    uint64_t newest = kNone;
    uint16_t hash = 0;
  };
  static constexpr uint64_t kNone = UINT64_MAX;

  static uint16_t name_hash(const FieldRef& f) noexcept;
  static uint32_t value_hash(const FieldRef& f) noexcept;
  Entry& at(uint64_t id) noexcept { return ring_[id & (ring_.size() - 1)]; }
  const Entry& at(uint64_t id) const noexcept { return ring_[id & (ring_.size() - 1)]; }
  uint64_t position(uint64_t id) const noexcept { return inserted_ - 1 - id; }
  // The slot holding the name of `f`, or SIZE_MAX.
  std::size_t find_slot(const FieldRef& f, uint16_t hash) const noexcept;
  void add(const FieldRef& f, uint16_t hash, uint32_t value_hash,
           const Bytes& value_bytes) noexcept;
  void evict_to_fit() noexcept;
  void evict_oldest() noexcept;
  void index_insert(uint64_t id, uint16_t hash) noexcept;
  void index_remove(std::size_t slot) noexcept;
  void grow_index() noexcept;

  Vec<Entry> ring_;   // capacity a power of two; insertion number i at i & mask
  Vec<Slot> index_;   // Robin Hood open addressing by name hash; capacity a power of two
  std::size_t names_ = 0;  // occupied slots
  uint64_t inserted_ = 0;
  std::size_t len_ = 0;
  uint64_t size_ = 0;
  uint64_t max_size_ = kDefaultHeaderTableSize;
};

// Table-size changes waiting to be announced: none, one size, or the smallest size asked for
// since the last block followed by the final size.
struct SizeUpdate {
  enum class Kind : uint8_t { None, One, Two };
  Kind kind = Kind::None;
  uint64_t first = 0;   // One: the size; Two: the smallest size
  uint64_t second = 0;  // Two: the final size
};

class HpackEncoder {
 public:
  // Table limit 4096, nothing pending, no scratch buffer.
  HpackEncoder() noexcept = default;
  HpackEncoder(const HpackEncoder&) = delete;
  HpackEncoder& operator=(const HpackEncoder&) = delete;
  HpackEncoder(HpackEncoder&&) noexcept = default;
  HpackEncoder& operator=(HpackEncoder&&) noexcept = default;

  // Queues a table-size change, compared with the table's current limit M:
  //   nothing pending: queues One(size) unless size equals M;
  //   One(old): Two(old, size) when size > old and old <= M, else One(size);
  //   Two(smallest, _): One(size) when size < smallest, else Two(smallest, size).
  // The table itself changes only when the next block is encoded.
  void update_max_size(uint64_t size) noexcept;

  // Appends the HPACK encoding of one header block to `out`: the pending size updates (One(s):
  // resize to s and announce s; Two(a, b): resize to a, then b, and announce a then b); the
  // pseudo-headers present, in the order :method, :scheme, :authority, :path, :protocol,
  // :status; then the regular fields in map order, each name's first value by index_field and
  // its further values as literals without indexing (never indexed when sensitive) that reuse
  // the first value's name index (62 after an insertion), or repeat the name after NotIndexed.
  // A :status must be 100 to 999. Never fails.
  void encode_block(const PseudoHeaders& pseudo, const http::HeaderFields& fields,
                    BytesMut& out) noexcept;

  // The reusable output buffer for the next block, empty (its capacity kept); the caller hands
  // it back with give_back_scratch when it is done with the bytes.
  BytesMut take_scratch() noexcept { return static_cast<BytesMut&&>(scratch_); }
  void give_back_scratch(BytesMut&& b) noexcept {
    b.clear();
    scratch_ = static_cast<BytesMut&&>(b);
  }

  const EncoderTable& table() const noexcept { return table_; }
  const SizeUpdate& pending_size_update() const noexcept { return pending_; }

 private:
  void write_field(const FieldRef& f, FieldIndex idx, BytesMut& out) noexcept;

  SizeUpdate pending_;
  EncoderTable table_;
  BytesMut scratch_;
};

// RFC 7541 section 5.1: appends `value` with an `prefix_bits`-bit prefix whose high bits are
// `first` (the representation's pattern bits).
void encode_integer(uint64_t value, unsigned prefix_bits, unsigned char first, BytesMut& out) noexcept;
// RFC 7541 section 5.2: the empty string as the byte 0x00, any other string Huffman-coded.
void encode_string(std::string_view s, BytesMut& out) noexcept;

}  // namespace corvale::h2::hpack
