/*
 * Turns error codes and enumerators into fixed English text, mostly through static tables indexed
 * by numeric value. format_protocol_error draws on the reason table for resets and GOAWAYs, and
 * for I/O failures prefers the error's own message. Values outside a table are treated by their
 * source: a reason code can come from the peer, so an unlisted one gets a generic text, while a
 * bad enumerator fails an assertion.
 */
#include "engine/http2/error.h"

#include "engine/base/invariant.h"

namespace corvale::h2 {

namespace {

// Indexed by the HTTP/2 error code, from 0 (NO_ERROR) to 13 (HTTP_1_1_REQUIRED), so the order is
// fixed: code 3 gives the flow-control text, code 11 the excessive load one.
constexpr std::string_view kReasons[] = {
    "not a result of an error",
    "unspecific protocol error detected",
    "unexpected internal error encountered",
    "flow-control protocol violated",
    "settings ACK not received in timely manner",
    "received frame when stream half-closed",
    "frame with invalid size",
    "refused stream before processing any application logic",
    "stream no longer needed",
    "unable to maintain the header compression context",
    "connection established in response to a CONNECT request was reset or abnormally closed",
    "detected excessive load generating behavior",
    "security properties do not meet minimum requirements",
    "endpoint requires HTTP/1.1",
};

struct UserRow {
  std::string_view kind;
  std::string_view message;
};
// Rows must follow the order of UserErrorKind, whose value is the index; a row inserted here alone
// would shift the text of the kinds after it.
constexpr UserRow kUserErrors[] = {
    {"inactive_stream_id", "inactive stream"},
    {"unexpected_frame_type", "unexpected frame type"},
    {"payload_too_big", "payload too big"},
    {"rejected", "rejected"},
    {"release_capacity_too_big", "release capacity too big"},
    {"overflowed_stream_id", "stream ID overflowed"},
    {"malformed_headers", "malformed headers"},
    {"missing_uri_scheme_and_authority", "request URI missing scheme and authority"},
    {"poll_reset_after_send_response", "poll_reset after send_response is illegal"},
    {"send_ping_while_pending", "send_ping before received previous pong"},
    {"send_settings_while_pending", "sending SETTINGS before received previous ACK"},
    {"peer_disabled_server_push", "sending PUSH_PROMISE to peer who disabled server push"},
    {"invalid_informational_status_code", "invalid informational status code"},
};

const UserRow& user_row(UserErrorKind k) {
  auto i = static_cast<std::size_t>(k);
  CV_ASSERT(i < std::size(kUserErrors), "a known user error kind");
  return kUserErrors[i];
}

}  // namespace

std::string_view reason_description(uint32_t code) noexcept {
  return code < std::size(kReasons) ? kReasons[code] : std::string_view("unknown reason");
}

std::string_view initiator_name(Initiator i) noexcept {
  switch (i) {
    case Initiator::User:
      return "user";
    case Initiator::Library:
      return "library";
    case Initiator::Remote:
      return "remote";
  }
  CV_UNREACHABLE("a known initiator");
}

String format_protocol_error(const ProtoError& e) noexcept {
  switch (e.kind) {
    case ProtoError::Kind::Reset:
    case ProtoError::Kind::GoAway:
      return String(reason_description(e.reason));
    case ProtoError::Kind::Io:
      // A message that is present but empty is still returned; the description of io_kind stands
      // in only for an absent one.
      return e.message ? *e.message : String(io_kind_description(e.io_kind));
  }
  CV_UNREACHABLE("a known protocol error kind");
}

std::string_view user_error_kind_name(UserErrorKind k) noexcept { return user_row(k).kind; }
std::string_view user_error_message(UserErrorKind k) noexcept { return user_row(k).message; }

}  // namespace corvale::h2
