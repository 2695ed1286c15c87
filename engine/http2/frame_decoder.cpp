/*
 * Turns received bytes into frame events, carrying incomplete input from one call to the next.
 * decode_frames first gets the client preface out of the way, then decode_input cuts the input
 * into frames and hands each to decode_frame, which checks it and appends an event. A HEADERS
 * frame instead opens partial_, which CONTINUATION frames extend until decode_block sees
 * END_HEADERS and emits a single event. The state shared between calls is read_buf_ (unread
 * bytes), partial_ (the open header block) and hpack_, whose table spans all blocks, so frames
 * must be decoded in wire order.
 */
#include "engine/http2/frame_decoder.h"

#include <algorithm>
#include <cstring>

#include "engine/base/invariant.h"
#include "engine/http2/error.h"

namespace corvale::h2 {

namespace {

using Kind = FrameDecodeError::Kind;
using hpack::DecodeResult;

inline uint32_t be24(const unsigned char* p) noexcept {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}
inline uint32_t be32(const unsigned char* p) noexcept {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline FrameDecodeError conn(Kind k) noexcept { return FrameDecodeError{k}; }
inline FrameDecodeError load(FrameError e) noexcept { return FrameDecodeError{Kind::LoadFrame, e}; }

// SETTINGS entries into `s`; false (with `*err`) for a value out of range.
bool read_settings(const unsigned char* p, std::size_t n, Settings& s, FrameError* err) noexcept {
  // The caller has checked that n is a multiple of 6, so each entry is whole. An id that occurs
  // twice keeps its last value, and on failure s may be partly filled and is discarded by the
  // caller.
  for (std::size_t i = 0; i < n; i += 6) {
    // Two bytes of id, then four of value: 00 04 00 00 FF FF is id 4 with value 65535.
    const unsigned id = (unsigned{p[i]} << 8) | p[i + 1];
    const uint32_t v = be32(p + i + 2);
    switch (id) {
      case 1: s.header_table_size = v; break;
      case 2:
        if (v > 1) return *err = FrameError::InvalidSettingValue, false;
        s.enable_push = v;
        break;
      case 3: s.max_concurrent_streams = v; break;
      case 4:
        if (v > kMaxWindowSize) return *err = FrameError::InvalidSettingValue, false;
        s.initial_window_size = v;
        break;
      case 5:
        if (!max_frame_size_valid(v)) return *err = FrameError::InvalidSettingValue, false;
        s.max_frame_size = v;
        break;
      case 6: s.max_header_list_size = v; break;
      case 8:
        // SETTINGS_ENABLE_CONNECT_PROTOCOL is checked but not passed on.
        if (v > 1) return *err = FrameError::InvalidSettingValue, false;
        break;
      default: break;  // unknown ids are ignored (RFC 9113 section 6.5.2)
    }
  }
  return true;
}

}  // namespace

uint32_t FrameDecodeError::reason() const noexcept {
  // Kinds without a case fall to the default, so a newly added kind silently reports
  // PROTOCOL_ERROR until it gets its own case.
  switch (kind) {
    case Kind::FrameTooLarge: return h2::reason::kFrameSizeError;
    case Kind::TooManyContinuations:
    case Kind::HeaderListAbuse: return h2::reason::kEnhanceYourCalm;
    case Kind::ContinuationOverLimit: return h2::reason::kCompressionError;
    default: return h2::reason::kProtocolError;
  }
}

// frame_error is read for LoadFrame and HpackFailed alone. For HpackFailed with code 7 the text is
// "HPACK decoding failed: Hpack(InvalidUtf8)".
String FrameDecodeError::message() const noexcept {
  switch (kind) {
    case Kind::BadPreface: return String("bad client connection preface");
    case Kind::FrameTooLarge: return String("frame length exceeds SETTINGS_MAX_FRAME_SIZE");
    case Kind::ExpectedContinuation: return String("expected CONTINUATION frame");
    case Kind::LoadFrame: {
      String s("failed to load frame: ");
      s.append(frame_error_text(frame_error));
      return s;
    }
    case Kind::PriorityStreamZero: return String("PRIORITY frame with stream ID 0");
    case Kind::PushPromiseDisabled:
      return String("PUSH_PROMISE received but server push is disabled");
    case Kind::UnexpectedContinuation: return String("received unexpected CONTINUATION frame");
    case Kind::ContinuationStreamMismatch:
      return String("CONTINUATION frame stream ID does not match previous frame stream ID");
    case Kind::TooManyContinuations: return String("too_many_continuations");
    case Kind::ContinuationOverLimit:
      return String("CONTINUATION frame header block size over ignorable limit");
    case Kind::HeaderListAbuse: return String("decoded header list size over abuse limit");
    case Kind::HpackFailed: {
      String s("HPACK decoding failed: ");
      s.append(frame_error_text(frame_error));
      return s;
    }
  }
  CV_UNREACHABLE("frame decode error kind");
}

PrefaceResult match_preface(std::string_view data) noexcept {
  // Only the part both sides have is compared: "PRI" matches its 3 bytes and gives NeedMore, "GET"
  // is a Mismatch at once, and empty data is NeedMore. Bytes past the 24th are not looked at.
  const std::size_t n = std::min(data.size(), kClientPreface.size());
  if (data.substr(0, n) != kClientPreface.substr(0, n)) return PrefaceResult::Mismatch;
  return n < kClientPreface.size() ? PrefaceResult::NeedMore : PrefaceResult::Complete;
}

Codec::Codec(bool expects_preface) noexcept
    : expects_preface_(expects_preface), preface_done_(!expects_preface) {}

void Codec::recompute_continuation_cap() noexcept {
  // The cap on CONTINUATION frames is the number of full frames the header list limit spans, plus
  // a quarter, and at least 5. Limits of 16777216 and 16384 give 1024 + 256 = 1280; 16384 and
  // 16384 give 1, raised to 5. Both setters must call this, or the cap would follow an old limit.
  const uint64_t q = std::max<uint64_t>(1, max_header_list_size_ / max_recv_frame_size_);
  max_continuation_frames_ = std::max<uint64_t>(5, q + q / 4);
}

void Codec::set_max_recv_frame_size(uint32_t size) noexcept {
  // The size is the divisor in recompute_continuation_cap, so 0 would divide by zero.
  CV_ASSERT(size > 0, "a frame size limit above 0");
  max_recv_frame_size_ = size;
  recompute_continuation_cap();
}

void Codec::set_max_header_list_size(uint64_t size) noexcept {
  max_header_list_size_ = size;
  recompute_continuation_cap();
}

// Collects the preface across calls. On Complete the caller must set preface_done_, or the next
// bytes would be matched against the preface again.
PrefaceResult Codec::feed_preface(std::string_view data) noexcept {
  if (!preface_buf_) preface_buf_.emplace();
  BytesMut& pb = *preface_buf_;
  // Only the preface's own 24 bytes are collected: a peer that keeps sending after a mismatch
  // cannot make the buffer grow, and the answer stays the same.
  const std::size_t take = std::min(kClientPreface.size() - pb.size(), data.size());
  pb.append(data.substr(0, take));
  const PrefaceResult r = match_preface(pb.view());
  if (r != PrefaceResult::Complete) return r;
  // With 10 bytes collected and 20 arriving, 14 finish the preface and the other 6 go to the
  // receive buffer. The reset ends the life of pb, so it must not be used below.
  preface_buf_.reset();
  read_buf_.append(data.substr(take));
  return PrefaceResult::Complete;
}

// Stores bytes without decoding them; the next decode_frames call reads them ahead of its own
// data, even if that data is empty.
PrefaceResult Codec::prime(std::string_view data) noexcept {
  if (expects_preface_ && !preface_done_) {
    PrefaceResult r = feed_preface(data);
    if (r == PrefaceResult::Complete) preface_done_ = true;
    return r;
  }
  read_buf_.append(data);
  return PrefaceResult::Complete;
}

// Events are appended to out. Data events may point into data, so the caller must keep those bytes
// alive until it is done with the events.
std::optional<FrameDecodeError> Codec::decode_frames(std::string_view data,
                                                     Vec<FrameEvent>& out) noexcept {
  if (expects_preface_ && !preface_done_) {
    switch (feed_preface(data)) {
      // preface_done_ stays false here, so each later call reports BadPreface again.
      case PrefaceResult::Mismatch: return conn(Kind::BadPreface);
      case PrefaceResult::NeedMore: return std::nullopt;
      case PrefaceResult::Complete: preface_done_ = true; break;
    }
    data = {};  // what followed the preface is in the receive buffer now
  }
  // On an error just the events added by this call are removed; those already in out stay. Changes
  // to the HPACK table and the buffers are not undone.
  const std::size_t start = out.size();
  std::optional<FrameDecodeError> err = decode_input(data, out);
  if (err) out.erase(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  return err;
}

std::optional<FrameDecodeError> Codec::decode_input(std::string_view in,
                                                    Vec<FrameEvent>& out) noexcept {
  // Frames begun in an earlier call are completed from the front of the new bytes, one at a time.
  // After a failure the bytes behind the failing frame are kept, as if all had been buffered.
  while (!read_buf_.empty()) {
    if (auto e = decode_buffered(out)) {
      read_buf_.append(in);
      return e;
    }
    if (read_buf_.empty() || in.empty()) break;
    // The buffer holds the start of one frame: top it up to its head, then to its whole length.
    const std::size_t want =
        read_buf_.size() < kFrameHeadLen ? kFrameHeadLen : kFrameHeadLen + be24(read_buf_.data());
    // decode_buffered left less than one whole frame, so want exceeds the buffered size and each
    // round makes progress. With 4 bytes held, 5 complete the head; if that gives a length of 100,
    // want becomes 109 and the next round takes up to 100 more.
    const std::size_t take = std::min(want - read_buf_.size(), in.size());
    read_buf_.append(in.substr(0, take));
    in.remove_prefix(take);
  }
  // A non-empty buffer here means the input ran out inside a frame. Going on would break the rule
  // that frames are read in place only while nothing is buffered.
  if (!read_buf_.empty()) return std::nullopt;

  // Whole frames are read where they lie; only an incomplete frame at the end is kept.
  auto base = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t pos = 0;
  while (in.size() - pos >= kFrameHeadLen) {
    // The head is 3 bytes of length, then type, flags and 4 bytes of stream id: 00 00 08 06 00 00
    // 00 00 00 announces a PING of 8 bytes on stream 0.
    const unsigned char* h = base + pos;
    const uint32_t len = be24(h);
    if (len > max_recv_frame_size_) {
      // The head is kept along with the rest, as in decode_buffered, so a further call meets the
      // same frame and fails the same way.
      read_buf_.append(in.substr(pos));
      return conn(Kind::FrameTooLarge);
    }
    if (in.size() - pos - kFrameHeadLen < len) break;
    if (auto e = decode_frame(h[3], h[4], stream_id_from_wire(be32(h + 5)), h + kFrameHeadLen, len,
                              nullptr, out)) {
      read_buf_.clear();
      read_buf_.append(in.substr(pos + kFrameHeadLen + len));
      return e;
    }
    pos += kFrameHeadLen + len;
  }
  read_buf_.append(in.substr(pos));
  return std::nullopt;
}

// Decodes the whole frames at the front of read_buf_. On a normal return, less than one frame
// remains there.
std::optional<FrameDecodeError> Codec::decode_buffered(Vec<FrameEvent>& out) noexcept {
  while (read_buf_.size() >= kFrameHeadLen) {
    const unsigned char* h = read_buf_.data();
    const uint32_t len = be24(h);
    // Refused on the head alone, before its payload is buffered.
    if (len > max_recv_frame_size_) return conn(Kind::FrameTooLarge);
    if (read_buf_.size() - kFrameHeadLen < len) break;
    // The head fields are copied out before advance drops the head they are read from. The payload
    // is split off before decoding, so a frame that fails in decode_frame is already consumed.
    const uint8_t type = h[3], flags = h[4];
    const StreamId sid = stream_id_from_wire(be32(h + 5));
    read_buf_.advance(kFrameHeadLen);
    BytesMut payload = read_buf_.split_to(len);
    if (auto e = decode_frame(type, flags, sid, payload.data(), len, &payload, out)) return e;
  }
  return std::nullopt;
}

// held is the buffer that owns the payload, or null when p points into the caller's bytes. It
// decides whether an event can take the payload over or must borrow or copy it.
std::optional<FrameDecodeError> Codec::decode_frame(uint8_t type, uint8_t flags, StreamId sid,
                                                    const unsigned char* p, uint32_t len,
                                                    BytesMut* held, Vec<FrameEvent>& out) noexcept {
  // While a header block is open, nothing but CONTINUATION may follow, even frames of other
  // streams or of unknown type.
  if (partial_ && type != static_cast<uint8_t>(FrameKind::Continuation)) {
    partial_.reset();
    return conn(Kind::ExpectedContinuation);
  }
  // A header block's bytes must outlive the frame: the HPACK decoder's raw strings are slices of
  // them. A payload in the caller's bytes is copied once, into the (empty) receive buffer.
  auto block_bytes = [&]() -> BytesMut {
    // This gives the payload away, so the header paths read from the buffer they receive and no
    // longer through p.
    if (held) return static_cast<BytesMut&&>(*held);
    CV_ASSERT(read_buf_.empty(), "frames are read in place only with nothing buffered");
    read_buf_.append(p, len);
    return read_buf_.split_to(len);
  };

  switch (static_cast<FrameKind>(type)) {
    case FrameKind::Data: {
      if (sid == 0) return load(FrameError::InvalidStreamId);
      uint32_t off = 0, data_len = len;
      if (flags & kFlagPadded) {
        // The pad length byte is itself part of len. For len 10 and a pad length of 3, the data is
        // 6 bytes from offset 1 and padding is 4; a pad length of 9 leaves no data, and 10 is
        // refused.
        if (len == 0 || p[0] >= len) return load(FrameError::TooMuchPadding);
        off = 1;
        data_len = len - 1 - p[0];
      }
      DataEvent& ev = std::get<DataEvent>(out.emplace_back(std::in_place_type<DataEvent>));
      ev.stream_id = sid;
      ev.end_stream = (flags & kFlagEndStream) != 0;
      // Padding counts against the flow-control window too, so the full payload length is reported
      // next to the data.
      ev.flow_controlled_len = len;
      ev.padding = len - data_len;
      if (data_len) {
        // An owned payload is shared as a slice, while a borrowed view is valid only as long as
        // the caller's bytes. With no data, neither is set.
        if (held)
          ev.held = held->freeze().slice(off, data_len);
        else
          ev.borrowed = std::string_view(reinterpret_cast<const char*>(p + off), data_len);
      }
      return std::nullopt;
    }
    case FrameKind::Headers:
      return on_headers(flags, sid, block_bytes(), out);
    case FrameKind::Priority:
      if (sid == 0) return conn(Kind::PriorityStreamZero);
      if (len != 5) return load(FrameError::InvalidPayloadLength);
      // Self-dependency concerns one stream only, so it becomes an event and decoding continues.
      if (stream_id_from_wire(be32(p)) == sid)
        out.emplace_back(make_stream_error_event(sid));
      else
        out.emplace_back(PriorityEvent{sid});
      return std::nullopt;
    case FrameKind::RstStream:
      if (len != 4) return load(FrameError::InvalidPayloadLength);
      out.emplace_back(RstStreamEvent{sid, be32(p)});
      return std::nullopt;
    case FrameKind::Settings: {
      if (sid != 0) return load(FrameError::InvalidStreamId);
      if ((flags & kFlagAck) && len != 0) return load(FrameError::InvalidPayloadLength);
      if (len % 6 != 0) return load(FrameError::InvalidPayloadAckSettings);
      Settings s;
      s.ack = (flags & kFlagAck) != 0;
      // Left unset because read_settings fills it whenever it returns false, the one case in which
      // it is read.
      FrameError fe;
      if (!read_settings(p, len, s, &fe)) return load(fe);
      out.emplace_back(std::in_place_type<SettingsEvent>, s);
      return std::nullopt;
    }
    case FrameKind::PushPromise:
      return conn(Kind::PushPromiseDisabled);
    case FrameKind::Ping: {
      if (sid != 0) return load(FrameError::InvalidStreamId);
      if (len != 8) return load(FrameError::BadFrameSize);
      PingEvent ev;
      ev.ack = (flags & kFlagAck) != 0;
      std::memcpy(ev.data.data(), p, 8);
      out.emplace_back(ev);
      return std::nullopt;
    }
    case FrameKind::GoAway: {
      if (len < 8) return load(FrameError::BadFrameSize);
      GoAwayEvent& ev = std::get<GoAwayEvent>(out.emplace_back(std::in_place_type<GoAwayEvent>));
      ev.last_stream_id = stream_id_from_wire(be32(p));
      ev.error_code = be32(p + 4);
      // Unlike DATA, debug data from the caller's bytes is copied, so this event does not depend
      // on their lifetime.
      if (len > 8)
        ev.debug_data = held ? held->freeze().slice(8, len - 8) : Bytes::copy_from(p + 8, len - 8);
      return std::nullopt;
    }
    case FrameKind::WindowUpdate: {
      if (len != 4) return load(FrameError::BadFrameSize);
      // The top bit is reserved and dropped: 0x80000001 is an increment of 1, and 0x80000000
      // counts as 0 and is refused.
      const uint32_t inc = be32(p) & kMaxWindowSize;
      if (inc == 0) return load(FrameError::InvalidWindowUpdateValue);
      out.emplace_back(WindowUpdateEvent{sid, inc});
      return std::nullopt;
    }
    case FrameKind::Continuation:
      return on_continuation(flags, sid, block_bytes(), out);
  }
  return std::nullopt;  // an unknown type is skipped (RFC 9113 section 4.1)
}

// The payload is an optional pad length byte, 5 optional priority bytes, the header block and the
// padding. With 20 bytes, both options present and a pad length of 4, pos ends at 6 and the block
// is 20 - 6 - 4 = 10 bytes.
std::optional<FrameDecodeError> Codec::on_headers(uint8_t flags, StreamId sid, BytesMut payload,
                                                  Vec<FrameEvent>& out) noexcept {
  if (sid == 0) return load(FrameError::InvalidStreamId);
  const unsigned char* p = payload.data();
  const std::size_t n = payload.size();
  std::size_t pos = 0, pad = 0;
  if (flags & kFlagPadded) {
    if (n == 0) return load(FrameError::MalformedMessage);
    pad = p[0];
    pos = 1;
  }
  // decode_frame has made sure no block is open. From here each failure must reset partial_, or
  // the next frame would be required to be a CONTINUATION.
  PartialHeaderBlock& pb = partial_.emplace();
  pb.stream_id = sid;
  pb.flags = flags;
  bool self_dependent = false;
  if (flags & kFlagPriority) {
    if (n - pos < 5) {
      partial_.reset();
      return load(FrameError::MalformedMessage);
    }
    const uint32_t raw = be32(p + pos);
    // The top bit of the dependency field is the exclusive flag, not part of the stream id.
    pb.exclusive = (raw >> 31) != 0;
    pb.dependency = stream_id_from_wire(raw);
    pb.weight = p[pos + 4];
    pos += 5;
    self_dependent = pb.dependency == sid;
  }
  // Padding may fill all that remains, which leaves an empty block; only more than that is
  // refused.
  if (pad > n - pos) {
    partial_.reset();
    return load(FrameError::TooMuchPadding);
  }
  // A stream that depends on itself is a stream error, but its block is decoded all the same:
  // the peer's table insertions must not be lost.
  if (self_dependent) pb.block.malformed = true;
  // The front is dropped first, so the length given to truncate is counted from the start of the
  // block.
  payload.advance(pos);
  payload.truncate(n - pos - pad);
  pb.buf = static_cast<BytesMut&&>(payload);
  return decode_block((flags & kFlagEndHeaders) != 0, out);
}

std::optional<FrameDecodeError> Codec::on_continuation(uint8_t flags, StreamId sid,
                                                       BytesMut payload,
                                                       Vec<FrameEvent>& out) noexcept {
  if (!partial_) return conn(Kind::UnexpectedContinuation);
  PartialHeaderBlock& pb = *partial_;
  const bool end_headers = (flags & kFlagEndHeaders) != 0;
  // Any failure ends the open block, so a later CONTINUATION is reported as unexpected rather than
  // joined to it.
  auto fail = [&](Kind k) {
    partial_.reset();
    return conn(k);
  };
  if (sid != pb.stream_id) return fail(Kind::ContinuationStreamMismatch);
  // Only frames without END_HEADERS count: with a cap of 5, five of them pass and a sixth fails,
  // while a closing frame is accepted after the fifth.
  if (end_headers) {
    pb.continuation_frames_count = 0;
  } else if (++pb.continuation_frames_count > max_continuation_frames_) {
    return fail(Kind::TooManyContinuations);
  }
  // Bytes left from the previous fragment go in front of the new ones, so a representation split
  // between frames is read whole. Once the block is over size, that joined length plus 9 for the
  // frame head must stay within the list limit: 400 + 9 + 16000 = 16409 fails a limit of 16384.
  if (pb.buf.empty()) {
    pb.buf = static_cast<BytesMut&&>(payload);
  } else {
    if (pb.block.is_over_size &&
        pb.buf.size() + kFrameHeadLen + payload.size() > max_header_list_size_)
      return fail(Kind::ContinuationOverLimit);
    pb.buf.unsplit(static_cast<BytesMut&&>(payload));
  }
  return decode_block(end_headers, out);
}

// Needs partial_ to be set. It runs after each fragment, not just the last, and resets partial_ on
// every outcome except waiting for more.
std::optional<FrameDecodeError> Codec::decode_block(bool end_headers,
                                                    Vec<FrameEvent>& out) noexcept {
  PartialHeaderBlock& pb = *partial_;
  const DecodeResult r = hpack_.decode_header_block(pb.block, pb.buf, max_header_list_size_);
  // Until END_HEADERS the block waits for more: also when it is already known to be malformed
  // (the rest must still reach the table) and when a representation was cut short.
  if (!end_headers && (r == DecodeResult::Ok || r == DecodeResult::MalformedMessage ||
                       hpack::is_need_more(r)))
    return std::nullopt;
  // Ok and MalformedMessage get this far only with END_HEADERS. Results that are neither these nor
  // a need for more end the block at once, even in the middle.
  if (r == DecodeResult::Ok) {
    HeadersEvent& ev = std::get<HeadersEvent>(out.emplace_back(std::in_place_type<HeadersEvent>));
    ev.stream_id = pb.stream_id;
    // These are the flags of the HEADERS frame; END_STREAM is not defined for CONTINUATION.
    ev.end_stream = (pb.flags & kFlagEndStream) != 0;
    ev.pseudo = static_cast<hpack::PseudoHeaders&&>(pb.block.pseudo);
    ev.fields = static_cast<http::HeaderFields&&>(pb.block.fields);
    // Read from ev.fields because the block's own fields have just been moved out.
    ContentLengthReading cl = read_content_length(ev.fields);
    ev.content_length = cl.length;
    ev.content_length_invalid = cl.invalid;
    partial_.reset();
    return std::nullopt;
  }
  if (r == DecodeResult::MalformedMessage) {
    // Only this stream fails; the connection goes on. The event is built before the reset because
    // the id lives in partial_.
    out.emplace_back(make_stream_error_event(pb.stream_id));
    partial_.reset();
    return std::nullopt;
  }
  partial_.reset();
  if (r == DecodeResult::HeaderListWayTooLarge) return conn(Kind::HeaderListAbuse);
  // Any other failure, a block that ends inside a representation included: at END_HEADERS
  // nothing more can come, so an unfinished block is an error, never a wait.
  return FrameDecodeError{Kind::HpackFailed, static_cast<FrameError>(r)};
}

}  // namespace corvale::h2
