/*
 * Turns checked values into HTTP/2 wire bytes, appended to a buffer the caller owns. The writers
 * reserve room for head and payload in one step, fill it through a raw pointer and commit the same
 * count, so a refusal that returns before the reservation leaves the buffer as it was. Header
 * blocks take a longer path: the HPACK encoder lends its scratch buffer, the whole block is
 * encoded into it, and the bytes are then cut across one HEADERS frame and as many CONTINUATION
 * frames as needed. The scratch buffer must find its way back to the encoder once the last piece
 * is written.
 */
#include "engine/http2/frame_encoder.h"

#include <algorithm>
#include <cstring>

#include "engine/base/invariant.h"

namespace corvale::h2 {

namespace {

using Kind = OutboundError::Kind;

// Network byte order, independent of the host: 16384 is written as 00 00 40 00.
inline void put32(unsigned char* p, uint32_t v) noexcept {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The length field has three bytes, so a larger value would lose its high bits without the
// assertion; 16384 becomes 00 40 00. A stream id below 2^31 keeps the reserved top bit zero. Id 0
// has to pass the check too, since SETTINGS, PING and GOAWAY use it.
inline void write_head(unsigned char* p, const FrameHead& h) noexcept {
  CV_ASSERT(h.length < (1u << 24) && stream_id_valid(h.stream_id), "frame head fields in range");
  p[0] = static_cast<unsigned char>(h.length >> 16);
  p[1] = static_cast<unsigned char>(h.length >> 8);
  p[2] = static_cast<unsigned char>(h.length);
  p[3] = static_cast<unsigned char>(h.kind);
  p[4] = h.flags;
  put32(p + 5, h.stream_id);
}

// A frame whose payload is one 32-bit value.
void write_u32_frame(FrameKind kind, StreamId sid, uint32_t value, BytesMut& out) noexcept {
  unsigned char* p = out.prepare(kFrameHeadLen + 4);
  write_head(p, FrameHead{4, kind, 0, sid});
  put32(p + kFrameHeadLen, value);
  out.commit(kFrameHeadLen + 4);
}

// Writes the head of a header-block frame and as much of `block` as `out` allows; returns how
// many block bytes were written.
std::size_t write_block_frame(FrameKind kind, uint8_t flags, StreamId sid, std::string_view block,
                              LimitedOutput out) noexcept {
  CV_ASSERT(out.limit >= kFrameHeadLen, "room for a frame head");
  // Unsigned subtraction: with a limit under 9 it would wrap to a huge room, hence the assertion
  // before it.
  const std::size_t room = out.limit - kFrameHeadLen;
  const std::size_t n = std::min(room, block.size());
  // Callers pass END_HEADERS as if the block fitted; it is taken off only when bytes remain, and
  // the other flags are untouched.
  if (n < block.size()) flags = static_cast<uint8_t>(flags & ~kFlagEndHeaders);
  unsigned char* p = out.out->prepare(kFrameHeadLen + n);
  write_head(p, FrameHead{static_cast<uint32_t>(n), kind, flags, sid});
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(p + kFrameHeadLen, block.data(), n);
  out.out->commit(kFrameHeadLen + n);
  return n;
}

}  // namespace

void encode_frame_head(const FrameHead& head, BytesMut& out) noexcept {
  write_head(out.prepare(kFrameHeadLen), head);
  out.commit(kFrameHeadLen);
}

std::optional<OutboundError> encode_data_frame(uint64_t max_frame_size, uint64_t stream_id,
                                               std::string_view payload, uint8_t flags,
                                               BytesMut& out) noexcept {
  // Compared at full width before the size is narrowed to 32 bits for the head. The limit itself
  // should be below 2^24, or an accepted payload could trip the assertion in write_head.
  if (payload.size() > max_frame_size) {
    OutboundError e{Kind::PayloadTooBig};
    e.value = payload.size();
    e.limit = max_frame_size;
    return e;
  }
  // Checked as 64 bits before the cast; 2^32 + 1 would otherwise turn into stream 1.
  if (!stream_id_valid(stream_id)) return OutboundError::of(Kind::StreamIdTooLarge);
  unsigned char* p = out.prepare(kFrameHeadLen + payload.size());
  write_head(p, FrameHead{static_cast<uint32_t>(payload.size()), FrameKind::Data, flags,
                          static_cast<StreamId>(stream_id)});
  if (!payload.empty()) std::memcpy(p + kFrameHeadLen, payload.data(), payload.size());
  out.commit(kFrameHeadLen + payload.size());
  return std::nullopt;
}

std::optional<PendingContinuation> encode_headers_frame(HeadersFrame&& frame,
                                                        hpack::HpackEncoder& encoder,
                                                        LimitedOutput out) noexcept {
  CV_ASSERT(stream_id_valid(frame.stream_id), "a checked stream id");
  BytesMut block = encoder.take_scratch();
  // The buffer comes back from earlier blocks with their bytes still in it.
  block.clear();
  // The block is encoded once, before any cutting, so a frame boundary may fall inside a field
  // representation. HPACK state is shared with the peer, so blocks must go out in the order they
  // were encoded.
  encoder.encode_block(frame.pseudo, frame.fields, block);
  const std::size_t n =
      write_block_frame(FrameKind::Headers, frame.flags, frame.stream_id, block.view(), out);
  if (n == block.size()) {
    encoder.give_back_scratch(static_cast<BytesMut&&>(block));
    return std::nullopt;
  }
  // Drops the bytes already sent. The scratch buffer now travels with the returned value, and the
  // caller has to give it back.
  block.advance(n);
  return PendingContinuation{frame.stream_id, static_cast<BytesMut&&>(block)};
}

std::optional<PendingContinuation> encode_continuation_frame(PendingContinuation&& rest,
                                                             LimitedOutput out) noexcept {
  const std::size_t n = write_block_frame(FrameKind::Continuation, kFlagEndHeaders,
                                          rest.stream_id, rest.rest.view(), out);
  // On this path `rest` has not been moved from, so the caller still holds the buffer;
  // encode_header_block_frames relies on that to return it.
  if (n == rest.rest.size()) return std::nullopt;
  rest.rest.advance(n);
  return static_cast<PendingContinuation&&>(rest);
}

void encode_header_block_frames(HeadersFrame&& frame, hpack::HpackEncoder& encoder,
                                uint64_t max_frame_size, BytesMut& out) noexcept {
  // With max_frame_size 16384 the limit is 16393, and a 40000-byte block becomes frames of 16384,
  // 16384 and 7232 bytes. The size must be at least 1, or the rest would never shrink and the loop
  // would not end. Nothing else may be appended between these frames, since HTTP/2 requires a
  // block's frames to be contiguous.
  const std::size_t limit = static_cast<std::size_t>(max_frame_size) + kFrameHeadLen;
  std::optional<PendingContinuation> rest =
      encode_headers_frame(static_cast<HeadersFrame&&>(frame), encoder, LimitedOutput{&out, limit});
  while (rest) {
    // Bytes consumed by advance() are still part of the block: hand the whole buffer back once
    // the last frame is written, so the next block reuses its capacity.
    std::optional<PendingContinuation> next = encode_continuation_frame(
        static_cast<PendingContinuation&&>(*rest), LimitedOutput{&out, limit});
    if (!next) {
      encoder.give_back_scratch(static_cast<BytesMut&&>(rest->rest));
      break;
    }
    rest = static_cast<std::optional<PendingContinuation>&&>(next);
  }
}

void encode_settings_frame(const Settings& s, BytesMut& out) noexcept {
  if (s.ack) {
    encode_frame_head(FrameHead{0, FrameKind::Settings, kFlagAck, 0}, out);
    return;
  }
  const std::pair<uint16_t, const std::optional<uint32_t>*> entries[] = {
      {1, &s.header_table_size},   {2, &s.enable_push},    {3, &s.max_concurrent_streams},
      {4, &s.initial_window_size}, {5, &s.max_frame_size}, {6, &s.max_header_list_size},
      {8, &s.enable_connect_protocol},
  };
  // The head comes first and needs the payload length, so the present values are counted
  // beforehand. Each entry takes 6 bytes, a 2-byte id and a 4-byte value: two values give length
  // 12 and 21 bytes in all, none gives a bare head.
  uint32_t n = 0;
  for (const auto& e : entries) n += e.second->has_value();
  unsigned char* p = out.prepare(kFrameHeadLen + 6 * n);
  write_head(p, FrameHead{6 * n, FrameKind::Settings, 0, 0});
  p += kFrameHeadLen;
  for (const auto& [id, v] : entries) {
    if (!v->has_value()) continue;
    p[0] = static_cast<unsigned char>(id >> 8);
    p[1] = static_cast<unsigned char>(id);
    put32(p + 2, **v);
    p += 6;
  }
  out.commit(kFrameHeadLen + 6 * n);
}

// Both range checks run before anything is written. There is no parameter for
// enable_connect_protocol, so this form does not set it.
std::optional<OutboundError> encode_settings_checked(
    std::optional<uint32_t> header_table_size, std::optional<bool> enable_push,
    std::optional<uint32_t> max_concurrent_streams, std::optional<uint32_t> initial_window_size,
    std::optional<uint32_t> max_frame_size, std::optional<uint32_t> max_header_list_size,
    BytesMut& out) noexcept {
  if (max_frame_size && !max_frame_size_valid(*max_frame_size)) {
    OutboundError e{Kind::MaxFrameSizeRange};
    e.value = *max_frame_size;
    return e;
  }
  if (initial_window_size && *initial_window_size > kMaxWindowSize) {
    OutboundError e{Kind::InitialWindowSizeRange};
    e.value = *initial_window_size;
    return e;
  }
  Settings s;
  s.header_table_size = header_table_size;
  if (enable_push) s.enable_push = *enable_push ? 1u : 0u;
  s.max_concurrent_streams = max_concurrent_streams;
  s.initial_window_size = initial_window_size;
  s.max_frame_size = max_frame_size;
  s.max_header_list_size = max_header_list_size;
  encode_settings_frame(s, out);
  return std::nullopt;
}

std::optional<OutboundError> encode_ping_frame(std::string_view payload, bool ack,
                                               BytesMut& out) noexcept {
  // The exact length also keeps the fixed 8-byte copy below within the payload.
  if (payload.size() != 8) return OutboundError::of(Kind::PingPayloadSize);
  unsigned char* p = out.prepare(kFrameHeadLen + 8);
  write_head(p, FrameHead{8, FrameKind::Ping, ack ? kFlagAck : uint8_t{0}, 0});
  std::memcpy(p + kFrameHeadLen, payload.data(), 8);
  out.commit(kFrameHeadLen + 8);
  return std::nullopt;
}

std::optional<OutboundError> encode_goaway_frame(uint64_t last_stream_id, uint32_t error_code,
                                                 std::string_view debug_data,
                                                 BytesMut& out) noexcept {
  if (!stream_id_valid(last_stream_id)) return OutboundError::of(Kind::StreamIdTooLarge);
  if (debug_data.size() > kMaxGoAwayDebugLen) {
    OutboundError e{Kind::DebugDataTooLong};
    e.value = debug_data.size();
    e.limit = kMaxGoAwayDebugLen;
    return e;
  }
  // The fixed part is the last stream id and the error code, 4 bytes each; 5 bytes of debug data
  // give length 13.
  const std::size_t len = 8 + debug_data.size();
  unsigned char* p = out.prepare(kFrameHeadLen + len);
  write_head(p, FrameHead{static_cast<uint32_t>(len), FrameKind::GoAway, 0, 0});
  put32(p + kFrameHeadLen, static_cast<uint32_t>(last_stream_id));
  put32(p + kFrameHeadLen + 4, error_code);
  if (!debug_data.empty()) std::memcpy(p + kFrameHeadLen + 8, debug_data.data(), debug_data.size());
  out.commit(kFrameHeadLen + len);
  return std::nullopt;
}

std::optional<OutboundError> encode_rst_stream_frame(uint64_t stream_id, uint32_t error_code,
                                                     BytesMut& out) noexcept {
  if (!stream_id_valid(stream_id)) return OutboundError::of(Kind::StreamIdTooLarge);
  write_u32_frame(FrameKind::RstStream, static_cast<StreamId>(stream_id), error_code, out);
  return std::nullopt;
}

std::optional<OutboundError> encode_window_update_frame(uint64_t stream_id, uint32_t increment,
                                                        BytesMut& out) noexcept {
  // Stream 0 is accepted here and addresses the connection's window.
  if (!stream_id_valid(stream_id)) return OutboundError::of(Kind::StreamIdTooLarge);
  write_u32_frame(FrameKind::WindowUpdate, static_cast<StreamId>(stream_id), increment, out);
  return std::nullopt;
}

}  // namespace corvale::h2
