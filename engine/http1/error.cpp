/*
 * Turns an engine error into text: sub-kind names, display messages, and the I/O kind name of a
 * body error. The enum values are used directly as indexes into constant tables, so the row order
 * here and the numbering in error.h have to change together. Lookups that return a string_view
 * point at string literals and stay valid for the whole program, while those that return a String
 * build a new one.
 */
#include "engine/http1/error.h"

#include "engine/base/invariant.h"

namespace corvale::h1 {

namespace {

struct SubKind {
  std::string_view name;
  std::string_view text;
};

// Indexed by H1ParseKind. The enum jumps from UriTooLong = 8 to TooLarge = 10, so the blank row
// keeps the later rows aligned; without it TooLarge would read the status row.
constexpr SubKind kParseKinds[] = {
    {"header_token", "invalid HTTP header parsed"},
    {"header_content_length_invalid", "invalid content-length parsed"},
    {"header_transfer_encoding_invalid", "invalid transfer-encoding parsed"},
    {"header_transfer_encoding_unexpected", "unexpected transfer-encoding parsed"},
    {"method", "invalid HTTP method parsed"},
    {"version", "invalid HTTP version parsed"},
    {"version_h2", "invalid HTTP version parsed (found HTTP2 preface)"},
    {"uri", "invalid URI"},
    {"uri_too_long", "URI too long"},
    {"", ""},  // 9 is not used
    {"too_large", "message head is too large"},
    {"status", "invalid HTTP status-code parsed"},
    {"internal",
     "internal error inside the HTTP/1 engine or one of its dependencies; this is a bug, "
     "please report it"},
};

constexpr SubKind kUserKinds[] = {
    {"body", "error from user's Body stream"},
    {"body_write_aborted", "user body write aborted"},
    {"service", "error from user's Service"},
    {"unexpected_header", "user sent unexpected header"},
    {"unsupported_status_code", "response has 1xx status code, not supported by server"},
    {"no_upgrade", "no upgrade available"},
    {"manual_upgrade", "upgrade expected but low level API in use"},
    {"dispatch_gone", "dispatch task is gone"},
};

// Indexed by H1ErrorKind. The two empty entries hold places 0 and 1 so that IncompleteMessage = 2
// finds its own text; engine_error_message handles Parse and User before it reaches this table.
constexpr std::string_view kKindTexts[] = {
    "",  // Parse: by sub-kind
    "",  // User: by sub-kind
    "connection closed before message completed",
    "received unexpected message from connection",
    "operation was canceled",
    "channel closed",
    "connection error",
    "read header from client timeout",
    "error reading a body from connection",
    "error writing a body to connection",
    "error shutting down connection",
};

const SubKind& parse_row(H1ParseKind k) {
  auto i = static_cast<std::size_t>(k);
  // The sub-kind is a plain byte cast to the enum, so it is checked against the table size and the
  // unused row before indexing.
  CV_ASSERT(i < std::size(kParseKinds) && i != 9, "a known parse kind");
  return kParseKinds[i];
}

const SubKind& user_row(H1UserKind k) {
  auto i = static_cast<std::size_t>(k);
  CV_ASSERT(i < std::size(kUserKinds), "a known user kind");
  return kUserKinds[i];
}

}  // namespace

std::string_view parse_kind_name(H1ParseKind k) noexcept { return parse_row(k).name; }
std::string_view user_kind_name(H1UserKind k) noexcept { return user_row(k).name; }

std::string_view engine_error_message(const H1EngineError& e) noexcept {
  switch (e.kind()) {
    case H1ErrorKind::Parse:
      return parse_row(e.parse_kind()).text;
    case H1ErrorKind::User:
      return user_row(e.user_kind()).text;
    default: {
      auto i = static_cast<std::size_t>(e.kind());
      CV_ASSERT(i < std::size(kKindTexts), "a known engine error kind");
      return kKindTexts[i];
    }
  }
}

String engine_error_full_message(const H1EngineError& e) noexcept {
  String s(engine_error_message(e));
  // Only the first cause is appended; causes further down the chain do not appear in the text.
  if (const ErrorCause* c = e.cause()) {
    s += ": ";
    s += c->text;
  }
  return s;
}

String snake_case(std::string_view camel) noexcept {
  String s;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    char c = camel[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) s += '_';
      // Setting bit 0x20 lowers an ASCII capital: 'E' (0x45) becomes 'e' (0x65). Each capital is
      // split off by itself, so "IOError" would give "i_o_error".
      s += static_cast<char>(c | 0x20);
    } else {
      s += c;
    }
  }
  return s;
}

String body_io_kind(const H1EngineError& e) noexcept {
  for (const ErrorCause* c = e.cause(); c; c = c->cause)
    if (c->io) return snake_case(io_kind_name(*c->io));
  return String("other");
}

}  // namespace corvale::h1
