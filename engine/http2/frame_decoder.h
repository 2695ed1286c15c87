// The inbound half of the HTTP/2 codec: the client preface, frames into events, header blocks
// through the HPACK decoder.
//
// Theory of operation. `Codec::decode_frames` reads every complete frame in place in the bytes it
// is given; only a frame cut off at the end is kept, in one receive buffer, and completed from
// the front of the next call's bytes. DATA payloads are not copied at all (DataEvent); header
// block bytes are copied once, into the receive buffer, where the HPACK decoder's raw strings
// stay slices of them. Each frame is checked for what it can be checked by itself (length,
// padding, flags, stream id zero or not, setting values, CONTINUATION order, header-block size
// and abuse limits) and becomes one event; the decoder knows no streams, windows or settings
// exchange. A header block is decoded frame by frame as
// it arrives: only the bytes of a field representation cut by a frame boundary are held back.
//
// Stream-level problems are events (StreamErrorEvent), so that they do not discard their
// neighbours; connection-level problems end the call with a FrameDecodeError, and then none of
// the call's events is handed out (all or nothing). A block that turns out to be a stream error
// (a malformed message, or a HEADERS frame that depends on itself) is still decoded to its
// END_HEADERS frame, so that the HPACK table stays in step with the peer's and the peer's legal
// CONTINUATION frames are accepted; the one stream error takes the place of its HeadersEvent.
// The events and the error do not depend on how the bytes were cut into calls.
//
// The codec has no lock: its owner holds its own mutex for the whole of every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/base/bytes.h"
#include "engine/http2/frame.h"
#include "engine/http2/frame_events.h"
#include "engine/http2/hpack_decoder.h"

namespace corvale::h2 {

// A connection-level decoding failure: the peer must be sent GOAWAY with reason() and the
// connection closed (the Python layer raises H2ProtocolError(reason(), message())).
struct FrameDecodeError {
  enum class Kind : uint8_t {
    BadPreface,                  // 1  "bad client connection preface"
    FrameTooLarge,               // 6  "frame length exceeds SETTINGS_MAX_FRAME_SIZE"
    ExpectedContinuation,        // 1  "expected CONTINUATION frame"
    LoadFrame,                   // 1  "failed to load frame: {frame_error_text}"
    PriorityStreamZero,          // 1  "PRIORITY frame with stream ID 0"
    PushPromiseDisabled,         // 1  "PUSH_PROMISE received but server push is disabled"
    UnexpectedContinuation,      // 1  "received unexpected CONTINUATION frame"
    ContinuationStreamMismatch,  // 1  "CONTINUATION frame stream ID does not match previous
                                 //     frame stream ID"
    TooManyContinuations,        // 11 "too_many_continuations"
    ContinuationOverLimit,       // 9  "CONTINUATION frame header block size over ignorable limit"
    HeaderListAbuse,             // 11 "decoded header list size over abuse limit"
    HpackFailed,                 // 1  "HPACK decoding failed: {frame_error_text}"
  };
  Kind kind;
  FrameError frame_error = FrameError::MalformedMessage;  // LoadFrame and HpackFailed only

  // The HTTP/2 error code, as listed beside each kind.
  uint32_t reason() const noexcept;
  // The message, as listed beside each kind.
  String message() const noexcept;
};

enum class PrefaceResult : uint8_t { Mismatch, Complete, NeedMore };

// Compares the first min(n, 24) bytes of `data` with the client preface: Mismatch when they
// differ, NeedMore when they agree and fewer than 24 bytes were given (also for none), Complete
// otherwise (bytes after the preface are not looked at). Keeps no state.
PrefaceResult match_preface(std::string_view data) noexcept;

// The header block of a HEADERS frame without END_HEADERS, waiting for CONTINUATION frames.
struct PartialHeaderBlock {
  hpack::HeaderBlock block;  // fields, pseudo-headers, size and malformed marks
  StreamId stream_id = 0;    // of the HEADERS frame that opened the block
  uint8_t flags = 0;         // of that HEADERS frame (END_STREAM is read from here)
  // The priority fields of the HEADERS frame; kept, never used.
  uint32_t dependency = 0;
  uint8_t weight = 0;
  bool exclusive = false;
  BytesMut buf;  // block bytes not decoded yet: the start of a representation cut short
  uint64_t continuation_frames_count = 0;
};

class Codec {
 public:
  // Start limits: receive frames up to 16384 bytes, header lists up to 16777216 bytes decoded,
  // 1280 CONTINUATION frames per block, HPACK table 4096. With `expects_preface` (the server
  // side of a connection) decode_frames first matches the client preface.
  explicit Codec(bool expects_preface = false) noexcept;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  Codec(Codec&&) noexcept = default;
  Codec& operator=(Codec&&) noexcept = default;

  // Collects `data` and compares what has been collected with the client preface: Mismatch when
  // the first min(n, 24) bytes differ (the bytes are kept, so every later call fails too);
  // NeedMore while fewer than 24 matching bytes are held; Complete once 24 match: the bytes
  // after the preface move to the receive buffer. Does not mark the preface done.
  PrefaceResult feed_preface(std::string_view data) noexcept;

  // Priming before the first decode_frames (the connection's `prime`): while a preface is
  // expected and not yet matched, feed_preface, marking the preface done on Complete; otherwise
  // the bytes go to the receive buffer and the answer is Complete. Decodes nothing.
  PrefaceResult prime(std::string_view data) noexcept;

  // Decodes `data` (after what earlier calls left) into events appended to `out`, in wire order.
  // DATA events may borrow their payload from `data` (DataEvent): convert them before `data` is
  // released. On success returns none; the bytes of an incomplete frame stay buffered (only
  // those: whole frames are read in place). On a connection error returns it and leaves `out`
  // as it was before the call (this call's events dropped); the bytes behind the failing frame
  // (all of an oversized frame) stay buffered, and the codec is not meant to be used again.
  // While a preface is expected and not matched, `data` goes to feed_preface first: a mismatch
  // is BadPreface, NeedMore returns with no events.
  std::optional<FrameDecodeError> decode_frames(std::string_view data,
                                                Vec<FrameEvent>& out) noexcept;

  // Limits. The two setters take any value (the callers check the ranges they promise) and
  // recompute the CONTINUATION cap: q = max(1, max_header_list_size / max_recv_frame_size),
  // cap = max(5, q + q / 4).
  void set_max_recv_frame_size(uint32_t size) noexcept;
  void set_max_header_list_size(uint64_t size) noexcept;
  // Our SETTINGS_HEADER_TABLE_SIZE once in force: the HPACK decoder's pending limit becomes the
  // larger of the pending one and `size`, applied at the start of the next header block.
  void set_recv_header_table_size(uint64_t size) noexcept { hpack_.set_max_size_update(size); }

  uint32_t max_recv_frame_size() const noexcept { return max_recv_frame_size_; }
  uint64_t max_header_list_size() const noexcept { return max_header_list_size_; }
  uint64_t max_continuation_frames() const noexcept { return max_continuation_frames_; }

  // Bytes received and not yet consumed as frames (an incomplete frame's bytes).
  std::size_t buffered() const noexcept { return read_buf_.size(); }
  bool expects_preface() const noexcept { return expects_preface_; }
  bool preface_done() const noexcept { return preface_done_; }
  // A header block waits for CONTINUATION frames.
  bool has_partial() const noexcept { return partial_.has_value(); }
  const hpack::HpackDecoder& hpack_decoder() const noexcept { return hpack_; }

 private:
  // Frames of the receive buffer, then the caller's bytes in place.
  std::optional<FrameDecodeError> decode_input(std::string_view in, Vec<FrameEvent>& out) noexcept;
  std::optional<FrameDecodeError> decode_buffered(Vec<FrameEvent>& out) noexcept;
  // One frame whose payload is `p`; `held` is that payload split off the receive buffer, or null
  // when it lies in the caller's bytes.
  std::optional<FrameDecodeError> decode_frame(uint8_t type, uint8_t flags, StreamId sid,
                                               const unsigned char* p, uint32_t len,
                                               BytesMut* held, Vec<FrameEvent>& out) noexcept;
  std::optional<FrameDecodeError> on_headers(uint8_t flags, StreamId sid, BytesMut payload,
                                             Vec<FrameEvent>& out) noexcept;
  std::optional<FrameDecodeError> on_continuation(uint8_t flags, StreamId sid, BytesMut payload,
                                                  Vec<FrameEvent>& out) noexcept;
  // Decodes the pending block's `buf` and files the outcome: an event, the block kept pending,
  // or an error (the block dropped).
  std::optional<FrameDecodeError> decode_block(bool end_headers, Vec<FrameEvent>& out) noexcept;
  void recompute_continuation_cap() noexcept;

  hpack::HpackDecoder hpack_;
  std::optional<PartialHeaderBlock> partial_;
  BytesMut read_buf_;
  uint64_t max_header_list_size_ = kDefaultMaxHeaderListSize;
  uint64_t max_continuation_frames_ = 1280;
  uint32_t max_recv_frame_size_ = kDefaultMaxFrameSize;
  std::optional<BytesMut> preface_buf_;
  bool expects_preface_ = false;
  bool preface_done_ = true;
};

}  // namespace corvale::h2
