// The HTTP/2 engine's error values: the protocol error (`ProtoError`), the local-misuse kinds
// (`UserErrorKind`) and the error-code descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/base/bytes.h"
#include "engine/base/io_error.h"

namespace corvale::h2 {

// HTTP/2 error codes (RFC 9113 section 7).
namespace reason {
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kProtocolError = 1;
inline constexpr uint32_t kInternalError = 2;
inline constexpr uint32_t kFlowControlError = 3;
inline constexpr uint32_t kSettingsTimeout = 4;
inline constexpr uint32_t kStreamClosed = 5;
inline constexpr uint32_t kFrameSizeError = 6;
inline constexpr uint32_t kRefusedStream = 7;
inline constexpr uint32_t kCancel = 8;
inline constexpr uint32_t kCompressionError = 9;
inline constexpr uint32_t kConnectError = 10;
inline constexpr uint32_t kEnhanceYourCalm = 11;
inline constexpr uint32_t kInadequateSecurity = 12;
inline constexpr uint32_t kHttp11Required = 13;
}  // namespace reason

// The description of an error code ("unknown reason" for 14 and above).
std::string_view reason_description(uint32_t code) noexcept;

enum class Initiator : uint8_t { User, Library, Remote };
std::string_view initiator_name(Initiator i) noexcept;  // "user", "library", "remote"

struct ProtoError {
  enum class Kind : uint8_t { Reset, GoAway, Io };
  Kind kind;
  uint32_t stream_id = 0;  // Reset
  uint32_t reason = 0;     // Reset, GoAway
  Initiator initiator = Initiator::Library;
  Bytes debug_data;        // GoAway
  IoKind io_kind = IoKind::Other;  // Io
  std::optional<String> message;   // Io

  static ProtoError reset(uint32_t sid, uint32_t r, Initiator i) noexcept {
    ProtoError e{Kind::Reset};
    e.stream_id = sid;
    e.reason = r;
    e.initiator = i;
    return e;
  }
  static ProtoError go_away(Bytes debug, uint32_t r, Initiator i) noexcept {
    ProtoError e{Kind::GoAway};
    e.debug_data = static_cast<Bytes&&>(debug);
    e.reason = r;
    e.initiator = i;
    return e;
  }
  static ProtoError io(IoKind k, std::optional<std::string_view> msg) noexcept {
    ProtoError e{Kind::Io};
    e.io_kind = k;
    if (msg) e.message.emplace(*msg);
    return e;
  }
};

// The display text: the reason's description for Reset and GoAway; for Io its message, else the
// I/O kind's standard description.
String format_protocol_error(const ProtoError& e) noexcept;

enum class UserErrorKind : uint8_t {
  InactiveStreamId = 0,
  UnexpectedFrameType = 1,
  PayloadTooBig = 2,
  Rejected = 3,
  ReleaseCapacityTooBig = 4,
  OverflowedStreamId = 5,
  MalformedHeaders = 6,
  MissingUriSchemeAndAuthority = 7,
  PollResetAfterSendResponse = 8,
  SendPingWhilePending = 9,
  SendSettingsWhilePending = 10,
  PeerDisabledServerPush = 11,
  InvalidInformationalStatusCode = 12,
};

// The Python `kind` and `message` of a user error kind.
std::string_view user_error_kind_name(UserErrorKind k) noexcept;
std::string_view user_error_message(UserErrorKind k) noexcept;

}  // namespace corvale::h2
