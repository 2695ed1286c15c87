// The engine's inbound frame events: one value per frame that the frame decoder accepts, in wire
// order (frame_decoder.h). The binding layer turns each into its Python event record; the engine
// values carry everything those records need and nothing is computed again there.
//
// Events own their bytes, except a DATA payload that arrived whole in one call (DataEvent says
// when); a GOAWAY's debug data is a slice of the receive buffer or a copy. Header fields are
// those the HPACK decoder produced, moved out of the header block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/base/bytes.h"
#include "engine/http1/headers.h"
#include "engine/http2/frame.h"
#include "engine/http2/hpack_table.h"
#include "engine/http2/stream_id.h"

namespace corvale::h2 {

// A complete header block (HEADERS plus its CONTINUATION frames, ending in END_HEADERS).
struct HeadersEvent {
  StreamId stream_id = 0;  // the stream of the HEADERS frame that opened the block
  bool end_stream = false;  // END_STREAM of that HEADERS frame
  // The stored pseudo-headers. `protocol` is kept here but has no place in the Python event;
  // the values of `scheme`, `authority`, `path` (and `protocol`) are valid UTF-8.
  hpack::PseudoHeaders pseudo;
  // The stored regular fields: names in order of first appearance, each name's values in
  // decoding order.
  http::HeaderFields fields;
  // Read from the `content-length` values by read_content_length.
  std::optional<uint64_t> content_length;
  bool content_length_invalid = false;

  bool is_informational() const noexcept {
    return pseudo.status && *pseudo.status >= 100 && *pseudo.status <= 199;
  }
};

// The payload is never copied by the decoder. A frame that arrived whole inside the bytes given
// to one decode_frames call is *borrowed*: data() is a view of those bytes, valid only while the
// caller keeps them alive and unchanged, so the caller copies it (into its Python bytes) before
// it lets them go. A frame that was buffered across calls is *held*: data() is a slice of the
// decoder's receive buffer that the event keeps alive.
struct DataEvent {
  StreamId stream_id = 0;
  bool end_stream = false;
  // The whole frame payload length (data, padding, pad-length byte): what flow control counts.
  uint32_t flow_controlled_len = 0;
  // flow_controlled_len - data().size(): 0 for an unpadded frame.
  uint32_t padding = 0;
  Bytes held;                 // a held payload, else empty
  std::string_view borrowed;  // a borrowed payload, else empty

  // The payload without the pad-length byte and the padding.
  std::string_view data() const noexcept { return held.empty() ? borrowed : held.view(); }
};

struct PriorityEvent {
  StreamId stream_id = 0;  // the dependency and weight are read and dropped
};

struct RstStreamEvent {
  StreamId stream_id = 0;  // 0 is possible: the decoder does not refuse it
  uint32_t error_code = 0;  // as sent
};

// `ack` with no values for an acknowledgement. `enable_push` is 0 or 1 (the Python event shows a
// bool); `enable_connect_protocol` is never set by the decoder. A later entry of the same id
// replaces an earlier one.
using SettingsEvent = Settings;

struct PingEvent {
  bool ack = false;
  std::array<unsigned char, 8> data{};
};

struct GoAwayEvent {
  StreamId last_stream_id = 0;  // top bit cleared
  uint32_t error_code = 0;      // as sent
  Bytes debug_data;             // the bytes after the first 8 (a slice; may be empty)
};

struct WindowUpdateEvent {
  StreamId stream_id = 0;  // 0: the connection
  uint32_t increment = 0;  // 1 to 2^31 - 1
};

// A stream-level problem found while decoding: the driver resets `stream_id` with `error_code`
// and keeps the connection.
struct StreamErrorEvent {
  StreamId stream_id = 0;
  uint32_t error_code = 1;  // always PROTOCOL_ERROR
};

// One event; the alternatives' indices are the EventKind values.
using FrameEvent = std::variant<HeadersEvent, DataEvent, PriorityEvent, RstStreamEvent,
                                SettingsEvent, PingEvent, GoAwayEvent, WindowUpdateEvent,
                                StreamErrorEvent>;

enum class EventKind : uint8_t {
  Headers = 0,
  Data = 1,
  Priority = 2,
  RstStream = 3,
  Settings = 4,
  Ping = 5,
  GoAway = 6,
  WindowUpdate = 7,
  StreamError = 8,
};
inline EventKind event_kind(const FrameEvent& e) noexcept {
  return static_cast<EventKind>(e.index());
}

inline StreamErrorEvent make_stream_error_event(StreamId id) noexcept {
  return StreamErrorEvent{id, 1};
}

// What the `content-length` values of a block say.
struct ContentLengthReading {
  std::optional<uint64_t> length;
  bool invalid = false;
};

// Reads the `content-length` values of `fields`. No such field: no length, not invalid. The first
// value is read as a number when it is at most 19 bytes of ASCII digits (the empty value reads as
// 0); any other first value (20 bytes or more, a sign, a blank, a comma) is invalid. Every later
// value must read the same way to the same number, else the reading is invalid too ("7" then "9"
// is invalid; "7" then "07" is 7). An invalid reading has no length.
ContentLengthReading read_content_length(const http::HeaderFields& fields) noexcept;

}  // namespace corvale::h2
