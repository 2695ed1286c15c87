// The send side of the HTTP/2 connection state: concurrency slots, opening client streams,
// response heads, DATA under the connection and stream windows with fair turns between the
// streams that want to send, trailers, and the body-writer count. See conn_state.h.
#include <algorithm>

#include "engine/base/invariant.h"
#include "engine/http2/conn_state.h"
#include "engine/http2/frame_encoder.h"

namespace corvale::h2 {

namespace {

// Methods take the size of pending on entry and compare it here at the end, so a call that queued
// no bytes does not ask for a wake.
uint8_t grew(const BytesMut& pending, std::size_t before) {
  return pending.size() > before ? flag::kWake : 0;
}

// A peer that lowers its initial window can push a send window below zero. Clamping comes before
// the cast, since -1 as uint64_t would read as an enormous window.
uint64_t positive(int32_t w) { return w > 0 ? static_cast<uint64_t>(w) : 0; }

// The end of a stream's send half, as the verdict reports it.
void add_finish(const FinishResult& f, SendVerdict& v) {
  v.handle = f.handle;
  v.reader_stop = f.reader_stop;
  v.flags |= f.flags;
}

}  // namespace

// ---- slots -------------------------------------------------------------------------------------

bool ConnectionState::try_claim_slot() noexcept {
  // The slot is counted before the stream has a record. open_stream then either ties it to the new
  // record or gives it back.
  if (!can_open()) return false;
  ++num_open_streams;
  return true;
}

// An unset stream_limit means no limit. A limit may fall below the current count: with 40 open and
// a new limit of 10, claims fail until only 9 remain.
bool ConnectionState::can_open() const noexcept {
  return !stream_limit || num_open_streams < *stream_limit;
}

// For a slot that no record owns yet; release_stream does its own decrement for the others. The
// guard keeps the count from wrapping at zero.
void ConnectionState::release_slot_count() noexcept {
  if (num_open_streams > 0) --num_open_streams;
}

// ---- heads -------------------------------------------------------------------------------------

Status ConnectionState::open_stream(const RequestArgs& req, http::HeaderFields&& fields,
                                    Handle handle, std::optional<uint32_t>& sid) noexcept {
  // The caller must already hold a slot. An empty sid with no error means that the connection
  // takes no new streams.
  sid.reset();
  // Every refusal gives the caller's slot back and drops the handle.
  auto refuse = [&] {
    release_slot_count();
    if (handle) dropped.push_back(handle);
  };
  if (stored_error.is_set() || peer_goaway) {
    refuse();
    return std::nullopt;
  }
  if (next_stream_id > kMaxStreamId) {
    refuse();
    return ConnError::protocol(reason::kRefusedStream,
                               "stream ID space exhausted (OverflowedStreamId)");
  }
  HeadersFrame frame;
  // The head is built before any state changes, so a refused request uses up no stream id and
  // leaves the HPACK encoder as it was.
  if (auto e = build_request_headers(next_stream_id, req.method, req.target,
                                     static_cast<http::HeaderFields&&>(fields),
                                     req.end_stream ? kFlagEndStream : 0, req.scheme,
                                     req.authority, &frame)) {
    refuse();
    return ConnError::from_outbound(*e);
  }
  const uint32_t id = next_stream_id;
  // The step of two keeps the parity of our ids: 5 is followed by 7.
  next_stream_id += 2;
  StreamRecord& r = insert_stream(id, handle);
  if (req.is_head) r.content_length = ContentLength::head();
  const bool opened = r.state.send_open(req.end_stream);
  CV_ASSERT(opened, "an idle stream opens");
  // From here on release_stream gives the slot back, so refuse must no longer run.
  r.slot_claimed = true;
  // HPACK is stateful: the peer decodes header blocks in wire order, so each block must enter
  // pending in the order in which it was encoded.
  encode_header_block_frames(static_cast<HeadersFrame&&>(frame), hpack_encoder,
                             peer_max_frame_size, pending);
  sid = id;
  return std::nullopt;
}

Status ConnectionState::send_response_head(uint32_t sid, uint32_t status,
                                           http::HeaderFields&& fields, bool end_stream,
                                           SendVerdict& v) noexcept {
  const std::size_t before = pending.size();
  v = SendVerdict{};
  StreamRecord* r = find(sid);
  if (r == nullptr || r->state.is_closed()) {
    // The peer reset the stream, or the connection ended, while the response was prepared.
    v.stopped = r ? stream_stop(r->state) : Stop{};
    return std::nullopt;
  }
  HeadersFrame frame;
  if (auto e = build_response_headers(sid, status, static_cast<http::HeaderFields&&>(fields),
                                      end_stream ? kFlagEndStream : 0, auto_date_header, &frame))
    return ConnError::from_outbound(*e);
  // Checked before encoding, so a head sent in the wrong state leaves neither bytes in pending nor
  // entries in the HPACK table.
  if (!r->state.send_open(end_stream)) return ConnError::user(UserErrorKind::UnexpectedFrameType);
  encode_header_block_frames(static_cast<HeadersFrame&&>(frame), hpack_encoder,
                             peer_max_frame_size, pending);
  // Runs after the head is queued because it may queue RST_STREAM, which has to follow it. It can
  // also erase the record, so r is not used afterwards.
  if (end_stream) add_finish(finish_server_stream(sid), v);
  v.flags |= grew(pending, before);
  v.done = true;
  return std::nullopt;
}

void ConnectionState::send_trailers(uint32_t sid, http::HeaderFields&& fields,
                                    SendVerdict& v) noexcept {
  const std::size_t before = pending.size();
  v = SendVerdict{};
  StreamRecord* r = find(sid);
  if (r == nullptr || !is_send_streaming(*r)) {
    v.stopped = r ? stream_stop(r->state) : Stop{};
    return;
  }
  HeadersFrame frame;
  auto e = build_trailers(sid, static_cast<http::HeaderFields&&>(fields), &frame);
  CV_ASSERT(!e, "a stream in the store has a 31-bit id");
  // Trailers need no window and no turn. The send half closes first, because release_stream acts
  // only on a closed stream.
  r->state.send_close();
  encode_header_block_frames(static_cast<HeadersFrame&&>(frame), hpack_encoder,
                             peer_max_frame_size, pending);
  add_finish(finish_server_stream(sid), v);
  v.flags |= grew(pending, before);
  v.done = true;
}

FinishResult ConnectionState::finish_server_stream(uint32_t sid) noexcept {
  FinishResult out;
  // Has an effect only if both halves are closed. A client stops here and lets the response go on
  // arriving.
  out.flags = release_stream(sid);
  if (!is_server) return out;
  StreamRecord* r = find(sid);
  if (r == nullptr) return out;
  // A closed record that survived release_stream still holds received bytes or budget, which are
  // reclaimed now.
  if (r->state.is_closed()) {
    reclaim_recv_capacity(sid);
    return out;
  }
  // The response is complete while the request body still arrives: end it with NO_ERROR.
  ResetVerdict rv = send_reset(sid, reason::kNoError, Initiator::User);
  out.handle = rv.handle;
  out.reader_stop = rv.stop;
  out.flags |= rv.flags;
  return out;
}

// ---- DATA --------------------------------------------------------------------------------------

uint64_t ConnectionState::stream_room(const StreamRecord& r) const noexcept {
  // The comparison guards the unsigned subtraction. With a limit of 100, 70 bytes buffered and a
  // window of 50, the room is 30.
  const uint64_t buffer_room =
      r.send_buffered >= max_send_buf_size ? 0 : max_send_buf_size - r.send_buffered;
  return std::min(positive(r.send_flow.window()), buffer_room);
}

Status ConnectionState::send_data(uint32_t sid, std::string_view data, uint64_t offset,
                                  bool end_stream, SendVerdict& v) noexcept {
  // Queues at most one DATA frame per call. The caller advances offset by v.sent and calls again
  // until v.done; a verdict with neither progress nor a stop means that it has to wait.
  const std::size_t before = pending.size();
  v = SendVerdict{};
  StreamRecord* r = streams.empty() ? nullptr : find(sid);
  // 1. Nothing to send to.
  if (r == nullptr) {
    v.bare_stop = true;
    v.stopped = Stop{};
    return std::nullopt;
  }
  if (!is_send_streaming(*r)) {
    v.bare_stop = true;
    v.stopped = stream_stop(r->state);
    return std::nullopt;
  }
  // 2. An empty chunk needs no window: it only carries END_STREAM, or nothing.
  if (data.empty()) {
    auto e = encode_data_frame(peer_max_frame_size, sid, {}, end_stream ? kFlagEndStream : 0,
                               pending);
    CV_ASSERT(!e, "an empty DATA frame fits");
    if (end_stream) {
      r->state.send_close();
      add_finish(finish_server_stream(sid), v);
    }
    v.flags |= grew(pending, before);
    v.done = true;
    return std::nullopt;
  }
  CV_ASSERT(offset <= data.size(), "an offset within the data");
  const uint64_t rest = data.size() - offset;
  // 3. The reservation: what both windows and the stream's buffer allow.
  const uint64_t room = stream_room(*r);
  const uint64_t reservation = std::min(positive(conn_send_flow.window()), room);
  if (reservation == 0) {
    // Only a stream held back by the connection window alone joins the waiters. One held back by
    // its full buffer is reported by credit_written when bytes drain.
    if (conn_send_flow.window() <= 0 && room > 0) capacity_wait_push(sid);
    // A stream that cannot send must leave the rotation, or it would block those behind it.
    v.flags = rotation_remove(sid);
    return std::nullopt;
  }
  // It can send again, so the flag and the queue entry go together; capacity_wait_push relies on
  // the flag to avoid duplicates.
  if (r->capacity_waiting) {
    r->capacity_waiting = false;
    capacity_waiters.erase(std::remove(capacity_waiters.begin(), capacity_waiters.end(), sid),
                           capacity_waiters.end());
  }
  // 4. The turn.
  const std::optional<uint32_t> front = rotation_front();
  rotation_push(sid);
  if (front && *front != sid) return std::nullopt;
  // 5. The per-turn quota.
  if (r->frames_in_batch >= frame_quota) {
    if (send_rotation.size() > 1) {
      v.flags = rotation_yield(sid);
      return std::nullopt;
    }
    if (num_streams > 1) return std::nullopt;
  }
  // 6. One frame.
  const uint64_t n = std::min({reservation, rest, static_cast<uint64_t>(peer_max_frame_size)});
  const bool final = n == rest && end_stream;
  if (!conn_send_flow.send_data(static_cast<uint32_t>(n)) ||
      !r->send_flow.send_data(static_cast<uint32_t>(n)))
    return ConnError::flow_control();
  r->send_buffered += n;
  r->frames_in_batch += 1;
  uint8_t flags = 0;
  // Judged after the windows were charged. A stream with data and room left keeps its place in
  // front, up to the quota; one whose chunk is finished leaves and queues again behind the others
  // for its next chunk.
  if (n == rest) {
    flags = rotation_remove(sid);
  } else if (stream_room(*r) == 0) {
    flags = rotation_remove(sid);
  } else if (conn_send_flow.window() <= 0) {
    capacity_wait_push(sid);
    flags = rotation_remove(sid);
  }
  auto e = encode_data_frame(peer_max_frame_size, sid, data.substr(offset, n),
                             final ? kFlagEndStream : 0, pending);
  CV_ASSERT(!e, "a DATA frame within the peer's frame size");
  // Neighbouring frames of one stream share an entry: 16384 and then 3616 bytes become a single
  // credit of 20000.
  if (!credit_batch.empty() && credit_batch.back().stream_id == sid)
    credit_batch.back().bytes += n;
  else
    credit_batch.push_back(Credit{sid, n});
  v.sent = n;
  v.done = n == rest;
  v.flags = flags;
  if (final) {
    r->state.send_close();
    add_finish(finish_server_stream(sid), v);
  }
  v.flags |= grew(pending, before);
  return std::nullopt;
}

Handle ConnectionState::next_capacity_wake() noexcept {
  // Nothing is taken from the rotation: the stream returned stays in front, so its next send_data
  // call has the turn. rotation_front has just checked the record, so find cannot return null.
  admit_capacity_waiter();
  if (auto front = rotation_front()) return find(*front)->handle;
  return nullptr;
}

// ---- body writers ------------------------------------------------------------------------------

bool ConnectionState::writer_start() noexcept {
  // Each true result must be matched by one writer_end call.
  if (stored_error.is_set() || writers_released) return false;
  ++live_writers;
  return true;
}

bool ConnectionState::writer_end() noexcept {
  // After release_writers no new writer can start, so the count only falls. If release_writers
  // returned false, the writer that brings the count to zero gets true here.
  const bool last = live_writers == 1;
  if (live_writers > 0) --live_writers;
  return last && writers_released;
}

bool ConnectionState::release_writers() noexcept {
  writers_released = true;
  return live_writers == 0;
}

}  // namespace corvale::h2
