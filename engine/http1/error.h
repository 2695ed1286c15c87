// The HTTP/1 engine's error value.
//
// An `H1EngineError` is a kind, a sub-kind (the parse kind for Parse, the user kind for User)
// and an optional cause chain. The binding layer turns it into the matching Python exception;
// `engine_error_message` gives its display text.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/base/io_error.h"

namespace corvale::h1 {

enum class H1ErrorKind : uint8_t {
  Parse = 0,
  User = 1,
  IncompleteMessage = 2,
  UnexpectedMessage = 3,
  Canceled = 4,
  ChannelClosed = 5,
  Io = 6,
  HeaderTimeout = 7,
  Body = 8,
  BodyWrite = 9,
  Shutdown = 10,
};

enum class H1ParseKind : uint8_t {
  HeaderToken = 0,
  HeaderContentLengthInvalid = 1,
  HeaderTransferEncodingInvalid = 2,
  HeaderTransferEncodingUnexpected = 3,
  Method = 4,
  Version = 5,
  VersionH2 = 6,
  Uri = 7,
  UriTooLong = 8,
  TooLarge = 10,
  Status = 11,
  Internal = 12,
};

enum class H1UserKind : uint8_t {
  Body = 0,
  BodyWriteAborted = 1,
  Service = 2,
  UnexpectedHeader = 3,
  UnsupportedStatusCode = 4,
  NoUpgrade = 5,
  ManualUpgrade = 6,
  DispatchGone = 7,
};

class H1EngineError {
 public:
  H1EngineError(H1ErrorKind kind, uint8_t sub = 0) noexcept : kind_(kind), sub_(sub) {}
  H1EngineError(H1EngineError&& o) noexcept : kind_(o.kind_), sub_(o.sub_), cause_(o.cause_) {
    o.cause_ = nullptr;
  }
  H1EngineError& operator=(H1EngineError&& o) noexcept {
    if (this != &o) {
      delete cause_;
      kind_ = o.kind_;
      sub_ = o.sub_;
      cause_ = o.cause_;
      o.cause_ = nullptr;
    }
    return *this;
  }
  H1EngineError(const H1EngineError&) = delete;
  H1EngineError& operator=(const H1EngineError&) = delete;
  ~H1EngineError() { delete cause_; }

  static H1EngineError parse(H1ParseKind k) noexcept {
    return H1EngineError(H1ErrorKind::Parse, static_cast<uint8_t>(k));
  }
  static H1EngineError user(H1UserKind k) noexcept {
    return H1EngineError(H1ErrorKind::User, static_cast<uint8_t>(k));
  }
  // A body-read failure caused by an I/O error of kind `io` with display text `text`.
  static H1EngineError body_io(IoKind io, std::string_view text) noexcept {
    H1EngineError e(H1ErrorKind::Body);
    e.cause_ = new ErrorCause(text, io);
    return e;
  }

  H1ErrorKind kind() const noexcept { return kind_; }
  uint8_t sub_kind() const noexcept { return sub_; }
  H1ParseKind parse_kind() const noexcept { return static_cast<H1ParseKind>(sub_); }
  H1UserKind user_kind() const noexcept { return static_cast<H1UserKind>(sub_); }
  const ErrorCause* cause() const noexcept { return cause_; }
  // Attaches a cause (taking ownership), replacing any previous one.
  H1EngineError&& with_cause(ErrorCause* c) && noexcept {
    delete cause_;
    cause_ = c;
    return static_cast<H1EngineError&&>(*this);
  }

 private:
  H1ErrorKind kind_;
  uint8_t sub_;
  ErrorCause* cause_ = nullptr;
};

// The display text of the error itself (without its cause), from the kind tables.
std::string_view engine_error_message(const H1EngineError& e) noexcept;
// The Python `kind` string of a parse or user sub-kind ("uri_too_long", "body_write_aborted").
std::string_view parse_kind_name(H1ParseKind k) noexcept;
std::string_view user_kind_name(H1UserKind k) noexcept;
// The io_kind of a body error: the name of the first I/O error's kind in the cause chain in
// snake_case ("unexpected_eof", "invalid_data"), "other" when the chain holds none.
String body_io_kind(const H1EngineError& e) noexcept;
// snake_case of a CamelCase name: every upper-case letter but the first character gets a "_"
// before it, and every upper-case letter is lowered.
String snake_case(std::string_view camel) noexcept;
// The full message: the display text, then ": " and the cause's display text when there is one.
String engine_error_full_message(const H1EngineError& e) noexcept;

}  // namespace corvale::h1
