// The body framing of the message in flight (the encoder kept by the codec once a head has been
// written) and the body-encoding operations.
//
// Theory of operation. A head encoder (response_encode.h, request_encode.h) decides how the body
// is delimited and leaves an `Encoder` in the codec. Each body chunk then goes through
// `encode_body_chunk`, which says what to put on the wire as an `EncodedChunk`: the caller's
// bytes unchanged, the bytes inside a chunk of the chunked coding, or nothing at all. The body
// ends with `finish_body_encoding` (the last chunk of a chunked body, nothing for the others, or
// an error when a declared length was not filled) or with `encode_chunked_trailers`, which
// writes the trailer fields the message declared. An `EncodedChunk` only describes the bytes; the
// caller allocates the result once at its exact size and `flatten`s the pieces into it.
//
// A declared length is a promise to the peer in both directions: a short body is an error when
// it ends, and a chunk that would run past the length is refused whole, leaving the encoder as it
// was, so that nothing the caller hands in is silently lost. Only a message that cannot carry a
// body at all (a response to HEAD, a 1xx, 204 or 304 response, a 2xx to CONNECT, a request whose
// framing leaves no room for the body its caller announced) drops body chunks, as its framing
// requires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/base/bytes.h"
#include "engine/http1/error.h"
#include "engine/http1/headers.h"

namespace corvale::h1 {

struct Encoder {
  enum class Kind : uint8_t { Length, CloseDelimited, Chunked };

  Kind kind = Kind::Length;
  // Length only: bytes the declared Content-Length still allows; 0 when the body is complete or
  // the message has none.
  uint64_t remaining = 0;
  // Length only: the message cannot carry a body, so body chunks are dropped instead of
  // refused (remaining is 0).
  bool drops_body = false;
  // Chunked only: the names the message's own Trailer field declared (lower case, repeats
  // possible); absent when it declared none.
  std::optional<Vec<http::FieldName>> allowed_trailers;
  // The connection closes after this message (the response encoder's verdict; false for
  // requests).
  bool is_last = false;

  static Encoder length(uint64_t n) noexcept {
    Encoder e;
    e.remaining = n;
    return e;
  }
  // Length(0) for a message that cannot carry a body.
  static Encoder no_body() noexcept {
    Encoder e;
    e.drops_body = true;
    return e;
  }
  static Encoder close_delimited() noexcept {
    Encoder e;
    e.kind = Kind::CloseDelimited;
    return e;
  }
  static Encoder chunked(std::optional<Vec<http::FieldName>> allowed = std::nullopt) noexcept {
    Encoder e;
    e.kind = Kind::Chunked;
    e.allowed_trailers = static_cast<std::optional<Vec<http::FieldName>>&&>(allowed);
    return e;
  }

  // The body is at its end: a Length encoder with nothing remaining.
  bool is_eof() const noexcept { return kind == Kind::Length && remaining == 0; }
};

// What the caller of a head encoder said about the body: nothing (no body), a known length, or
// an unknown length (the caller asked for chunked; that wins over a length given with it).
struct BodyHint {
  enum class Kind : uint8_t { None, Sized, Unsized };
  Kind kind = Kind::None;
  uint64_t length = 0;  // Sized only

  static BodyHint from_args(std::optional<uint64_t> content_length, bool chunked) noexcept {
    if (chunked) return BodyHint{Kind::Unsized, 0};
    if (content_length) return BodyHint{Kind::Sized, *content_length};
    return BodyHint{};
  }
};

// Why a head encoder refused. Nothing is stored in the codec in any case.
struct HeadEncodeError {
  enum class Kind : uint8_t {
    InvalidStatus,    // a status outside 100..999
    HeaderMapFull,    // a field the encoder must add does not fit the header map
    DateUnavailable,  // the wall clock cannot be written as an HTTP date
    Engine,           // `engine` holds the error (a User error)
  };
  Kind kind;
  std::optional<H1EngineError> engine;

  static HeadEncodeError of(Kind k) noexcept { return HeadEncodeError{k, std::nullopt}; }
  static HeadEncodeError user(H1UserKind k) noexcept {
    return HeadEncodeError{Kind::Engine, H1EngineError::user(k)};
  }
};

// The chunk-size line of a chunk of `n` bytes: hexadecimal with upper-case digits and no leading
// zeros, then CR LF; at most 18 bytes. 26 gives "1A\r\n", 4096 "1000\r\n".
struct ChunkSizeLine {
  char bytes[18];
  uint8_t len;

  static ChunkSizeLine of(uint64_t n) noexcept;
  std::string_view view() const noexcept { return std::string_view(bytes, len); }
};

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The bytes one body step stands for, as pieces that are copied out once.
class EncodedChunk {
 public:
  enum class Kind : uint8_t {
    Nothing,    // no bytes
    Exact,      // the caller's data, unchanged
    Chunked,    // the chunk-size line, the data, CR LF
    Trailers,   // "0\r\n", the trailer field lines, CR LF
    LastChunk,  // "0\r\n\r\n"
  };

  EncodedChunk() noexcept = default;
  EncodedChunk(EncodedChunk&&) noexcept = default;
  EncodedChunk& operator=(EncodedChunk&&) noexcept = default;

  static EncodedChunk nothing() noexcept { return EncodedChunk(); }
  // `data` must stay alive and unchanged until the chunk has been flattened.
  static EncodedChunk exact(std::string_view data) noexcept;
  static EncodedChunk chunked(std::string_view data) noexcept;
  // `lines`: one or more header lines, each ending in CR LF.
  static EncodedChunk trailers(BytesMut&& lines) noexcept;
  static EncodedChunk last_chunk() noexcept;

  Kind kind() const noexcept { return kind_; }
  // The data of an Exact or Chunked chunk.
  std::string_view data() const noexcept { return data_; }
  // The number of bytes the chunk stands for, saturating at SIZE_MAX.
  std::size_t size() const noexcept;
  // Copies the pieces in order to `out`, which has room for exactly size() bytes; returns the end
  // of what was written.
  unsigned char* flatten(unsigned char* out) const noexcept;

 private:
  Kind kind_ = Kind::Nothing;
  std::string_view data_;
  ChunkSizeLine line_{};
  BytesMut lines_;
};

// Frames one non-empty piece of body data (n bytes) with the retained encoder, updating it in
// place:
// - Length(r) with r >= n: Exact, and r becomes r - n;
// - Length on a message that cannot carry a body (drops_body): Nothing, the data is dropped;
// - Length(r) with r < n: refused, the encoder unchanged and nothing framed: a User error of
//   sub-kind Body whose cause reads "body data exceeds the declared length by {n - r} bytes
//   ({r} more allowed)";
// - CloseDelimited: Exact;
// - Chunked: Chunked.
// Returns the error, or none with `*out` set. Only an Exact output leaves the bytes unchanged.
std::optional<H1EngineError> encode_body_chunk(Encoder& enc, std::string_view data,
                                               EncodedChunk* out) noexcept;

// Ends the body of a consumed encoder: Chunked gives LastChunk, Length(0) and CloseDelimited
// give Nothing. Length(r) with r > 0 fails with a User error of sub-kind BodyWriteAborted whose
// cause reads "early end, expected {r} more bytes".
std::optional<H1EngineError> finish_body_encoding(Encoder&& enc, EncodedChunk* out) noexcept;

// Ends the body of a consumed encoder with a trailer block. Anything but a Chunked encoder that
// carries a list of allowed names ends as finish_body_encoding does. Otherwise the values of
// `trailers` whose name is in the list and is not barred (is_barred_trailer_name) are written in
// map order, names in lower case, into a Trailers chunk; when none is kept the result is
// LastChunk.
std::optional<H1EngineError> encode_chunked_trailers(Encoder&& enc,
                                                     const http::HeaderFields& trailers,
                                                     EncodedChunk* out) noexcept;

// The twelve fields never sent in a trailer block, whatever the message declared:
// authorization, cache-control, content-encoding, content-length, content-range, content-type,
// host, max-forwards, set-cookie, te, trailer, transfer-encoding. `lower`: a lower-case name.
bool is_barred_trailer_name(std::string_view lower) noexcept;

// Appends one line per value, in map order: the name as stored (lower case), ": ", the value
// bytes unchanged, CR LF. Nothing is validated or folded.
void write_header_lines(const http::HeaderFields& fields, BytesMut& out) noexcept;

// The bytes write_header_lines appends for `fields`.
std::size_t header_lines_size(const http::HeaderFields& fields) noexcept;

}  // namespace corvale::h1
