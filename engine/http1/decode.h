// The HTTP/1 message body decoder.
//
// Theory of operation. One `BodyDecoder` serves one message body. Received bytes are appended to
// its read buffer (`feed`), the end of the transport is reported with `mark_eof`, and `decode`
// takes one step: it hands out one piece of body data, reports that more input is needed, reports
// the body complete, or fails. Data pieces are split off the read buffer and share its storage;
// nothing is copied on the way out (the binding layer makes the one copy into a Python object).
// Once the body is complete the read buffer holds whatever arrived past its end, which belongs to
// the next message (`take_buffered`).
//
// Three kinds:
// - length: exactly N bytes; a length step returns everything buffered up to what remains, so
//   the last bytes and completion come in the same step;
// - chunked: the chunked transfer coding, run as a thirteen-state machine one byte at a time
//   except inside chunk data; one step never returns data of two chunks; an optional trailer
//   section is collected and parsed into header fields at the end;
// - close: everything until the transport closes, at most 8192 bytes per step.
//
// Every failure is an `H1EngineError` of kind Body whose cause is an I/O error (kind and text).
// A failure is final for the message: the decoder remembers it, every later `decode` reports the
// same error again and the body never becomes complete.
//
// Not thread-safe: the owner serialises calls (the binding layer holds one mutex per decoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/base/bytes.h"
#include "engine/base/io_error.h"
#include "engine/http1/error.h"
#include "engine/http1/headers.h"

namespace corvale::h1 {

enum class DecoderKind : uint8_t { Length, Chunked, Close };

// The states of the chunked machine, in their numeric order.
enum class ChunkedState : uint8_t {
  SizeStart = 0,      // the first hex digit of a chunk-size line
  SizeDigits = 1,     // more hex digits, blanks, ";" or CR
  SizeSpace = 2,      // blanks (TAB or SP), ";" or CR after the digits
  SizeExtension = 3,  // extension bytes up to CR
  SizeLineFeed = 4,   // the LF ending the chunk-size line
  ChunkData = 5,      // the bytes of a chunk of non-zero size
  ChunkDataCr = 6,    // the CR after chunk data
  ChunkDataLf = 7,    // the LF after chunk data
  TrailerLine = 8,    // the bytes of a trailer line up to CR
  TrailerLineLf = 9,  // the LF ending a trailer line
  FinalCr = 10,       // CR of the final empty line, or the first byte of a trailer line
  FinalLf = 11,       // the LF of the final empty line
  Finished = 12,      // the body has ended
};

// Limits of a chunked body.
struct ChunkedLimits {
  // Trailer lines accepted; the line after the last one allowed fails.
  std::size_t trailer_lines = 100;
  // The trailer section (first byte to final LF) must stay below this many bytes.
  std::size_t trailer_bytes = 16384;
};

// Extension bytes (after ";", up to CR) summed over all chunk-size lines of one body must stay
// below this.
inline constexpr std::size_t kChunkExtensionLimit = 16384;
// The largest piece one step of a close-delimited body returns.
inline constexpr std::size_t kClosePieceMax = 8192;

enum class DecodeStatus : uint8_t {
  Data,      // `data` holds a non-empty piece of the body
  NeedMore,  // nothing to hand out until more bytes (or the end of input) arrive
  Complete,  // the body has ended; nothing more will come
  Failed,    // `error` holds the failure
};

struct DecodeResult {
  DecodeStatus status;
  Bytes data;
  std::optional<H1EngineError> error;
};

class BodyDecoder {
 public:
  // A body of exactly `n` bytes; complete at once when `n` is 0.
  static BodyDecoder length(uint64_t n) noexcept;
  // A chunked body.
  static BodyDecoder chunked(ChunkedLimits limits = {}) noexcept;
  // A body that runs until the transport closes.
  static BodyDecoder close() noexcept;
  // An empty body, complete at once.
  static BodyDecoder empty() noexcept { return length(0); }
  // The decoder named by a body-kind string: "length" (with `length` bytes), "chunked", "close"
  // or "empty" (`length` is read only for "length"). None for any other string.
  static std::optional<BodyDecoder> from_kind_name(std::string_view kind, uint64_t length) noexcept;

  BodyDecoder(BodyDecoder&&) noexcept = default;
  BodyDecoder& operator=(BodyDecoder&&) noexcept = default;
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Appends a copy of the bytes to the read buffer. Accepted in every state.
  void feed(const void* p, std::size_t n) noexcept { buf_.append(p, n); }
  void feed(std::string_view s) noexcept { buf_.append(s); }
  // Appends a byte buffer: an empty read buffer takes it over, a buffer that still adjoins the
  // read buffer in its block joins without a copy, anything else is copied.
  void feed(BytesMut&& buf) noexcept { buf_.unsplit(static_cast<BytesMut&&>(buf)); }
  // The transport has closed: a step that finds the read buffer empty reads end of input.
  void mark_eof() noexcept { eof_ = true; }

  // One decode step (see the theory of operation). Errors, each an I/O error under a Body
  // engine error (kind: text):
  // - UnexpectedEof: "end of file before message length reached" (input ended inside a length
  //   body or inside chunk data); "unexpected EOF during chunk size line" (input ended anywhere
  //   else in a chunked body before its end).
  // - InvalidInput: "Invalid chunk size line: missing size digit", "Invalid chunk size line:
  //   Invalid Size", "Invalid chunk size linear white space", "Invalid chunk size LF",
  //   "Invalid chunk body CR", "Invalid chunk body LF", "Invalid trailer end LF",
  //   "Invalid chunk end LF"; for the trailer section: the tokenizer's description of its
  //   error, "Partial header", "Invalid header name: {field}", "Invalid header value: {field}"
  //   (the field as `render_field_debug` shows it).
  // - InvalidData: "invalid chunk size: overflow" (above 64 bits), "chunk extensions over
  //   limit", "invalid chunk extension contains newline", "chunk trailers count overflow",
  //   "chunk trailers bytes over limit".
  // After a failure every later call returns the same error.
  DecodeResult decode() noexcept;

  bool is_complete() const noexcept { return complete_; }
  bool eof_seen() const noexcept { return eof_; }
  bool failed() const noexcept { return failure_.has_value(); }
  DecoderKind kind() const noexcept { return kind_; }
  // Bytes in the read buffer: undecoded body bytes before completion, the bytes past the body
  // after it.
  std::size_t buffered() const noexcept { return buf_.size(); }
  // Removes the whole read buffer and returns it (possibly empty); the returned buffer may share
  // its block with this decoder's buffer.
  BytesMut take_buffered() noexcept { return buf_.split(); }
  // Moves the trailer fields out; none when the body carried none, has not ended, or they were
  // taken already.
  std::optional<http::HeaderFields> take_trailers() noexcept {
    std::optional<http::HeaderFields> t(static_cast<std::optional<http::HeaderFields>&&>(trailers_));
    trailers_.reset();
    return t;
  }

  // For tests: the chunked machine's state and the undelivered bytes of the current chunk.
  ChunkedState chunked_state() const noexcept { return state_; }
  uint64_t chunk_remaining() const noexcept { return size_; }

 private:
  struct Failure {
    IoKind io;
    std::string_view fixed;  // static text, or empty when `owned` holds the text
    String owned;
    std::string_view text() const noexcept { return owned.empty() ? fixed : std::string_view(owned); }
  };

  explicit BodyDecoder(DecoderKind k) noexcept : kind_(k) {}

  DecodeResult decode_length() noexcept;
  DecodeResult decode_close() noexcept;
  DecodeResult decode_chunked() noexcept;
  // Handles one byte in a single-byte chunked state; false after recording a failure.
  bool chunked_byte(unsigned char b) noexcept;
  // Appends a byte to the trailer section and applies the byte limit.
  bool trailer_push(unsigned char b) noexcept;
  // Parses the collected trailer section at `Finished`.
  bool finish_trailers() noexcept;

  bool fail(IoKind io, std::string_view fixed) noexcept;
  bool fail_owned(IoKind io, String text) noexcept;
  DecodeResult failed_result() const noexcept;
  DecodeResult data_result(std::size_t n) noexcept;

  DecoderKind kind_;
  bool complete_ = false;
  bool eof_ = false;
  BytesMut buf_;
  std::optional<Failure> failure_;
  std::optional<http::HeaderFields> trailers_;

  // length kind
  uint64_t remaining_ = 0;
  // close kind
  bool finished_ = false;
  // chunked kind
  ChunkedState state_ = ChunkedState::SizeStart;
  uint64_t size_ = 0;
  std::size_t ext_bytes_ = 0;
  std::size_t trailer_line_count_ = 0;
  std::optional<BytesMut> trailer_buf_;
  ChunkedLimits limits_;
};

// The debug rendering of a header field used in trailer error texts:
// `Header { name: "X-A", value: "1" }`. Name and value are quoted, with quote, backslash, TAB,
// CR, LF, NUL and other control characters escaped; a part that is not valid UTF-8 is shown as a
// list of byte numbers, `[88, 255]`.
String render_field_debug(std::string_view name, std::string_view value) noexcept;

}  // namespace corvale::h1
