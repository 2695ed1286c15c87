// HTTP/2 wire vocabulary shared by the frame decoder and the frame encoders (RFC 9113 sections 4
// and 6): the client preface, frame types and flags, the limits on frame sizes and windows, the
// SETTINGS record, and the reasons a single frame is refused (`FrameError`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/http2/stream_id.h"

namespace corvale::h2 {

// The client connection preface (RFC 9113 section 3.4).
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
static_assert(kClientPreface.size() == 24);

inline constexpr std::size_t kFrameHeadLen = 9;
// SETTINGS_MAX_FRAME_SIZE: its initial value and the range a peer may announce.
inline constexpr uint32_t kDefaultMaxFrameSize = 16384;
inline constexpr uint32_t kMaxMaxFrameSize = 16777215;
// The largest flow-control window and SETTINGS_INITIAL_WINDOW_SIZE (2^31 - 1).
inline constexpr uint32_t kMaxWindowSize = 0x7FFFFFFFu;
// The decoder's start limit on the decoded size of one header block.
inline constexpr uint64_t kDefaultMaxHeaderListSize = 16777216;
// Whether `v` may be announced as SETTINGS_MAX_FRAME_SIZE (16384..16777215); the receive and
// send limits of a codec take the same range.
inline constexpr bool max_frame_size_valid(uint64_t v) noexcept {
  return v >= kDefaultMaxFrameSize && v <= kMaxMaxFrameSize;
}
// The longest GOAWAY debug data the 24-bit frame length can describe.
inline constexpr std::size_t kMaxGoAwayDebugLen = kMaxMaxFrameSize - 8;

enum class FrameKind : uint8_t {
  Data = 0,
  Headers = 1,
  Priority = 2,
  RstStream = 3,
  Settings = 4,
  PushPromise = 5,
  Ping = 6,
  GoAway = 7,
  WindowUpdate = 8,
  Continuation = 9,
};

inline constexpr uint8_t kFlagEndStream = 0x1;   // DATA, HEADERS
inline constexpr uint8_t kFlagAck = 0x1;         // SETTINGS, PING
inline constexpr uint8_t kFlagEndHeaders = 0x4;  // HEADERS, CONTINUATION
inline constexpr uint8_t kFlagPadded = 0x8;      // DATA, HEADERS
inline constexpr uint8_t kFlagPriority = 0x20;   // HEADERS

// Why one frame was refused. Codes 0 to 11 are the HPACK decoding failures of a header block
// (numbered as hpack::DecodeResult); 19 and 20 are also header-block outcomes.
enum class FrameError : uint8_t {
  // 0 to 11: hpack::DecodeResult codes, shown as "Hpack(<text>)".
  BadFrameSize = 12,               // PING, GOAWAY, WINDOW_UPDATE with a wrong payload length
  TooMuchPadding = 13,             // DATA, HEADERS padding longer than the payload allows
  InvalidSettingValue = 14,        // a SETTINGS value out of range
  InvalidWindowUpdateValue = 15,   // WINDOW_UPDATE increment 0
  InvalidPayloadLength = 16,       // PRIORITY or RST_STREAM of the wrong length, SETTINGS ACK
                                   // with a payload
  InvalidPayloadAckSettings = 17,  // SETTINGS payload not a multiple of 6
  InvalidStreamId = 18,            // stream id 0 on DATA or HEADERS, non-zero on SETTINGS or PING
  MalformedMessage = 19,           // HEADERS too short for its PADDED or PRIORITY fields; a
                                   // malformed header block
  HeaderListWayTooLarge = 20,      // the decoded header list passed the abuse cap
  InvalidDependencyId = 21,        // a stream made dependent on itself
};

// The text error messages show: "Hpack(InvalidUtf8)", "Hpack(NeedMore(StringUnderflow))", ...
// for codes 0 to 11, else the name as spelled above ("BadFrameSize", "TooMuchPadding", ...).
std::string_view frame_error_text(FrameError e) noexcept;

// The values of one SETTINGS frame, in id order; absent values were not carried (decoding) or
// are not written (encoding). `enable_push` and `enable_connect_protocol` are 0 or 1.
struct Settings {
  bool ack = false;
  std::optional<uint32_t> header_table_size;        // id 1
  std::optional<uint32_t> enable_push;              // id 2
  std::optional<uint32_t> max_concurrent_streams;   // id 3
  std::optional<uint32_t> initial_window_size;      // id 4
  std::optional<uint32_t> max_frame_size;           // id 5
  std::optional<uint32_t> max_header_list_size;     // id 6
  std::optional<uint32_t> enable_connect_protocol;  // id 8: written only; never decoded
};

}  // namespace corvale::h2
