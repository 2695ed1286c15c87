// The HTTP/1 head tokenizer: request heads, response heads and header blocks (chunked trailers).
//
// The tokenizer splits a head into slices of the caller's buffer: the start line's parts and one
// name/value slice per header line, written into header slots the caller owns. It never
// allocates and never copies; every slice is an offset and a length into the input, so a buffer
// that was reallocated between calls can still be read through them.
//
// Grammar (RFC 9112 sections 2 to 5, read strictly where ambiguity could be abused):
//
//   request-head  = *eol method SP request-target SP version eol *header-line eol
//   response-head = *eol version SP 3DIGIT [ SP reason ] eol *header-line eol
//   header-block  = *header-line eol
//   eol           = CR LF / LF
//   method        = 1*tchar
//   request-target= 1*( %x21-7E / %x80-FF )   ; VCHAR and obs-text: no SP, controls or DEL
//   version       = "HTTP/1.0" / "HTTP/1.1"
//   reason        = *( HTAB / SP / VCHAR / obs-text )
//   header-line   = field-name ":" *( SP / HTAB ) field-value eol
//   field-name    = 1*tchar
//   field-value   = *( HTAB / SP / VCHAR / obs-text ), leading and trailing SP/HTAB trimmed
//
// - Line endings: CR LF and a bare LF are both accepted, everywhere and in every mode (a recipient
//   may accept bare LF, RFC 9112 section 2.2). A CR that is not followed by LF is always an
//   error (`NewLine`), also inside a line that is being dropped, so a peer cannot hide a line
//   break from us that another parser on the path would honour.
// - Empty lines before a request line or a status line are skipped; they count in the head's
//   length. A header block has no leading empty lines: an empty first line ends it.
// - Header slots: a header line is stored when its line ending has been read; storing one line
//   more than the caller gave slots for is `TooManyHeaders`. Zero slots make any header line too
//   many.
// - Dropping invalid lines (`drop_invalid`): a header line whose name holds a byte other than a
//   tchar (or is empty, or has no colon) or whose value holds a byte the value does not admit is
//   skipped up to its line ending, counts against no slot, and parsing goes on with the next
//   line. Without the option such a line is `HeaderName` or `HeaderValue`.
// - Obsolete line folding is refused: a header line that starts with SP or HTAB is `HeaderName`,
//   with or without `drop_invalid` (dropping a continuation would silently cut the value of the
//   line before it).
// - Errors are found in byte order and reported as soon as the offending byte is in the buffer,
//   whether or not the rest of the head has arrived; a buffer that holds no error and no complete
//   head is `Incomplete`. So every prefix of a valid head is `Incomplete`, and appending bytes
//   never changes an outcome that is already `Error` or `Complete` (a complete head's slices stay
//   the same).
//
// Error kinds by place:
//   method or request-target: a byte outside its class, an empty token, a separator other than
//     one SP -> `Token` (with `TokenSite` telling which of the two);
//   version: anything but "HTTP/1.0" or "HTTP/1.1", or a byte other than SP (response) or a line
//     ending (request) right after it -> `Version`;
//   status code and reason phrase: not three digits, a fourth digit, a byte outside the reason's
//     class -> `Status`;
//   field name -> `HeaderName`; field value -> `HeaderValue`; CR without LF -> `NewLine`;
//   one header line more than there are slots -> `TooManyHeaders`.
//
// Speed: with SSE4.2 or AVX2 (chosen once per process by a CPU check) the byte classes are
// scanned 16 or 32 bytes at a time, and simple header lines are read whole from bit masks of
// 64-byte blocks; a scalar path gives identical results on every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvale::h1 {

enum class TokenizeStatus : uint8_t { Complete, Incomplete, Error };

// The seven ways a head can be malformed.
enum class TokenizeError : uint8_t {
  HeaderName,
  HeaderValue,
  NewLine,
  Status,
  Token,
  TooManyHeaders,
  Version,
};

// For a `Token` error in a request line: whether it was found while the method was being read
// (`Method`) or after the method had ended (`Target`: in or right after the request-target).
// `None` for every other outcome.
enum class TokenSite : uint8_t { None, Method, Target };

// The description of an error kind, the text trailer parsing surfaces: "invalid header name",
// "invalid header value", "invalid new line", "invalid response status", "invalid token",
// "too many headers", "invalid HTTP version".
std::string_view tokenize_error_text(TokenizeError e) noexcept;

// A slice of the tokenized buffer.
struct ByteSpan {
  std::size_t off = 0;
  std::size_t len = 0;
  // The bytes of this slice in `buf`, the buffer that was tokenized (or a longer copy of it).
  std::string_view in(std::string_view buf) const noexcept { return buf.substr(off, len); }
};

// One header line: the name (without the colon) and the value (without leading and trailing
// SP/HTAB; empty when the line has no value).
struct HeaderSlot {
  ByteSpan name;
  ByteSpan value;
};

// The outcome of one tokenizer call. Only the fields of the call's mode and outcome carry
// meaning; the others are zero (`error` is `Token` unless the call failed).
struct HeadResult {
  TokenizeStatus status = TokenizeStatus::Incomplete;
  // Error: the kind, and for a request's `Token` error where it was found.
  TokenizeError error = TokenizeError::Token;
  TokenSite token_site = TokenSite::None;
  // Complete: the head's length in bytes (leading empty lines and the final empty line
  // included) and how many slots were filled, slots[0 .. header_count) in received order.
  std::size_t head_len = 0;
  std::size_t header_count = 0;
  // Complete, request and response heads: 0 for HTTP/1.0, 1 for HTTP/1.1.
  uint8_t minor_version = 0;
  // Complete, request heads.
  ByteSpan method;
  ByteSpan target;
  // Complete, response heads: the three-digit code (0 to 999) and the reason phrase as sent
  // (possibly empty).
  uint16_t status_code = 0;
  ByteSpan reason;

  bool complete() const noexcept { return status == TokenizeStatus::Complete; }
  bool incomplete() const noexcept { return status == TokenizeStatus::Incomplete; }
  bool failed() const noexcept { return status == TokenizeStatus::Error; }
};

namespace tok {
// The tokenizer's resumable position inside a head. Internal to the tokenizer: callers hold it
// only inside a ScanState. Its fields are meaningful only as far as the tokenizer has set them.
struct Machine {
  std::size_t pos;  // bytes consumed (one past the offending byte after an error)
  std::size_t slot_count;
  std::size_t headers;
  std::size_t tok_start;  // start of the method, target, reason or field name being read
  std::size_t name_len;
  std::size_t value_start;
  std::size_t value_end;  // one past the last byte of the value that is not SP or HTAB
  ByteSpan method;
  ByteSpan target;
  ByteSpan reason;
  uint16_t status_code;
  uint8_t mode;  // 0: not bound to a call yet; else 1 + the mode
  uint8_t phase;
  uint8_t step;  // bytes of the version, or digits of the status code, read
  uint8_t minor;
  bool drop_invalid;
  TokenizeError error;
  TokenSite token_site;
};
}  // namespace tok

// What a caller keeps between calls on a growing buffer so that bytes already examined are not
// examined again. A head that arrives one byte per call then costs time linear in its length,
// and every call still returns exactly what a call without a state would return on the same
// buffer.
//
// Use: default-construct (or `reset()`), then pass the same state with the same mode, slot count
// and `drop_invalid` on every call while bytes are only appended to the buffer. The buffer may
// move between calls. Reset the state whenever bytes are removed from the front of the buffer or
// the buffer is replaced (after taking a head out of it, at the start of a new message). A call
// with a different mode, slot count or option, or with a buffer shorter than what the state has
// examined, starts the state afresh by itself.
struct ScanState {
  tok::Machine machine{};
  uint64_t examined = 0;  // see tokenizer_bytes_examined_for_test

  void reset() noexcept { *this = ScanState(); }
};

// Tokenizes a request head at the start of `buf`.
//   slots, slot_count: the caller's header slots (slots may be null when slot_count is 0).
//   drop_invalid: skip header lines with a byte that a name or value does not admit.
//   state: optional, see ScanState.
// Returns Complete (head_len, method, target, minor_version, header_count and the slots),
// Incomplete (slots unspecified), or Error with its kind; a `Token` error carries its site.
HeadResult tokenize_request(std::string_view buf, HeaderSlot* slots, std::size_t slot_count,
                            bool drop_invalid, ScanState* state = nullptr) noexcept;

// Tokenizes a response head at the start of `buf`: as tokenize_request, with the status line
// giving minor_version, status_code and reason. Never gives a `Token` error.
HeadResult tokenize_response(std::string_view buf, HeaderSlot* slots, std::size_t slot_count,
                             bool drop_invalid, ScanState* state = nullptr) noexcept;

// Tokenizes a header block (a trailer section): header lines up to and including the empty line
// that ends it. Complete gives head_len, header_count and the slots. Never gives `Token`,
// `Status` or `Version`.
HeadResult tokenize_header_block(std::string_view buf, HeaderSlot* slots, std::size_t slot_count,
                                 bool drop_invalid = false, ScanState* state = nullptr) noexcept;

// ---- test-only hooks -------------------------------------------------------------------------

// The scanning implementations. `Auto` is the best one the CPU supports (and the scalar one for
// buffers too short to vectorise).
enum class TokenizerImpl : uint8_t { Auto, Scalar, Sse42, Avx2 };

// Test-only: makes every later call (from any thread) use `impl` whatever the buffer's length,
// or the automatic choice again for `Auto`. Returns false, changing nothing, when the CPU lacks what `impl` needs.
bool tokenizer_force_impl_for_test(TokenizerImpl impl) noexcept;
// Test-only: the implementation calls on long buffers use now (never `Auto`).
TokenizerImpl tokenizer_active_impl_for_test() noexcept;
// Test-only: bytes the calls made with `state` have stepped over since it was constructed (a
// measure of work: a rescan of the same bytes counts them again). reset() clears it; a restart
// because a call changed mode, slots or option keeps it.
uint64_t tokenizer_bytes_examined_for_test(const ScanState& state) noexcept;

}  // namespace corvale::h1
