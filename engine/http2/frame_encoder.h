// The outbound frame writers (RFC 9113 sections 4 and 6): DATA, HEADERS with its CONTINUATION
// frames, SETTINGS, PING, GOAWAY, RST_STREAM and WINDOW_UPDATE. PRIORITY and PUSH_PROMISE are
// never written, nor padding or priority fields.
//
// Each writer is a free function that appends one frame to the caller's buffer and keeps no
// state; the HEADERS writer returns the part of the block that did not fit its frame. A writer
// that refuses its arguments has written nothing. The writers run under the caller's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/bytes.h"
#include "engine/http2/frame.h"
#include "engine/http2/hpack_encoder.h"
#include "engine/http2/outbound_heads.h"
#include "engine/http2/stream_id.h"

namespace corvale::h2 {

// The 9-byte frame header; the length is written as given.
struct FrameHead {
  uint32_t length = 0;  // below 2^24
  FrameKind kind = FrameKind::Data;
  uint8_t flags = 0;
  StreamId stream_id = 0;  // below 2^31
};

// An output buffer and the number of bytes the frame being written may add, head included.
// The HEADERS and CONTINUATION writers get send max frame size + 9.
struct LimitedOutput {
  BytesMut* out;
  std::size_t limit;
};

// The rest of a header block that did not fit its frame.
struct PendingContinuation {
  StreamId stream_id = 0;
  BytesMut rest;  // keeps the encoder's block buffer
};

// Appends the 9 head bytes.
void encode_frame_head(const FrameHead& head, BytesMut& out) noexcept;

// One DATA frame (no padding). PayloadTooBig when the payload is longer than `max_frame_size`
// (exactly the limit is accepted), then StreamIdTooLarge.
std::optional<OutboundError> encode_data_frame(uint64_t max_frame_size, uint64_t stream_id,
                                               std::string_view payload, uint8_t flags,
                                               BytesMut& out) noexcept;

// HPACK-encodes the block into the encoder's reusable block buffer and writes the HEADERS frame
// with as much of it as `out.limit` allows. When the rest does not fit, END_HEADERS is cleared on
// this frame (END_STREAM stays) and the rest is returned; otherwise the block buffer goes back
// to the encoder. `frame.stream_id` must be valid (the builders checked it).
std::optional<PendingContinuation> encode_headers_frame(HeadersFrame&& frame,
                                                        hpack::HpackEncoder& encoder,
                                                        LimitedOutput out) noexcept;

// One CONTINUATION frame of the rest; returns what still does not fit (END_HEADERS cleared on
// this frame then).
std::optional<PendingContinuation> encode_continuation_frame(PendingContinuation&& rest,
                                                             LimitedOutput out) noexcept;

// A whole header block: encode_headers_frame, then encode_continuation_frame while a rest
// remains, each frame with the limit max_frame_size + 9, all into `out`. The block buffer goes
// back to the encoder at the end.
void encode_header_block_frames(HeadersFrame&& frame, hpack::HpackEncoder& encoder,
                                uint64_t max_frame_size, BytesMut& out) noexcept;

// SETTINGS: the ack as the 9 bytes 00 00 00 04 01 00 00 00 00 (values ignored), else every
// present value in id order 1, 2, 3, 4, 5, 6, 8.
void encode_settings_frame(const Settings& settings, BytesMut& out) noexcept;

// The checked form behind serialize_settings: MaxFrameSizeRange unless max_frame_size (when
// given) is in 16384..16777215, then InitialWindowSizeRange when initial_window_size is above
// 2147483647. Nothing else is checked; enable_push is written as 1 or 0.
std::optional<OutboundError> encode_settings_checked(
    std::optional<uint32_t> header_table_size, std::optional<bool> enable_push,
    std::optional<uint32_t> max_concurrent_streams, std::optional<uint32_t> initial_window_size,
    std::optional<uint32_t> max_frame_size, std::optional<uint32_t> max_header_list_size,
    BytesMut& out) noexcept;

// PING with the 8 bytes as given; PingPayloadSize for any other length.
std::optional<OutboundError> encode_ping_frame(std::string_view payload, bool ack,
                                               BytesMut& out) noexcept;

// GOAWAY on stream 0: StreamIdTooLarge for a last stream id of 2^31 or more, DebugDataTooLong
// for debug data longer than kMaxGoAwayDebugLen. Not compared with the peer's frame size.
std::optional<OutboundError> encode_goaway_frame(uint64_t last_stream_id, uint32_t error_code,
                                                 std::string_view debug_data,
                                                 BytesMut& out) noexcept;

// RST_STREAM with the error code as given; StreamIdTooLarge.
std::optional<OutboundError> encode_rst_stream_frame(uint64_t stream_id, uint32_t error_code,
                                                     BytesMut& out) noexcept;

// WINDOW_UPDATE with the increment written exactly as given (0 and the top bit included: the
// callers keep increments in 1..2^31-1); StreamIdTooLarge.
std::optional<OutboundError> encode_window_update_frame(uint64_t stream_id, uint32_t increment,
                                                        BytesMut& out) noexcept;

}  // namespace corvale::h2
