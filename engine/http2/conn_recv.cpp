// The receive side of the HTTP/2 connection state: HEADERS, DATA and WINDOW_UPDATE on streams,
// the peer's resets, local resets and the release of receive capacity. The decision lists are
// written as the ordered steps they are; see conn_state.h for the theory of operation.
#include <algorithm>
#include <limits>

#include "engine/base/invariant.h"
#include "engine/http2/conn_state.h"

namespace corvale::h2 {

namespace {

uint8_t grew(const BytesMut& pending, std::size_t before) {
  return pending.size() > before ? flag::kWake : 0;
}

// The stop a local reset reports to body readers: that of the stream's state, except that a
// body already ended (ErrorAfterEndStream) reads as a clean end.
std::optional<Stop> reader_stop(const StreamState& s) {
  if (s.is_closed() && s.cause() == CauseKind::ErrorAfterEndStream) return std::nullopt;
  return stream_stop(s);
}

// Closed by the peer or fully: a clean END_STREAM both ways, or a reset or GOAWAY the peer made.
bool closed_by_peer_or_fully(const StreamState& s) {
  return s.is_closed() && !s.is_local_error();
}

// The held error was initiated by the peer.
bool remote_cause(const StreamState& s) {
  const StreamError* e = s.error();
  return e && e->kind != StreamError::Kind::Io && e->initiator == Initiator::Remote;
}

}  // namespace

// ---- HEADERS -----------------------------------------------------------------------------------

Status ConnectionState::check_headers_content_length(uint32_t sid, const HeadersInfo& f) noexcept {
  StreamRecord* r = find(sid);
  if (r == nullptr || r->content_length.is_head()) return std::nullopt;
  if (f.content_length_invalid) return ConnError::stream(sid, reason::kProtocolError);
  if (!f.content_length) return std::nullopt;
  const uint64_t n = *f.content_length;
  r->content_length.set(n);
  if (n == 0 || !f.end_stream) return std::nullopt;
  // A response that cannot have content may still describe the representation.
  if (f.status && (*f.status == 204 || *f.status == 304)) return std::nullopt;
  return ConnError::stream(sid, reason::kProtocolError);
}

Status ConnectionState::recv_headers(const HeadersInfo& f, Handle spare,
                                     HeadersVerdict& v) noexcept {
  const std::size_t before = pending.size();
  const uint32_t id = f.stream_id;
  v = HeadersVerdict{};
  v.stream_id = id;
  // The spare is this call's to keep or drop.
  struct SpareGuard {
    Vec<Handle>& dropped;
    Handle& h;
    ~SpareGuard() {
      if (h) dropped.push_back(h);
    }
  } guard{dropped, spare};

  StreamRecord* r = find(id);
  if (r && r->state.is_closed()) {
    // 1. A stream this side ended: the block is late, not wrong.
    if (r->state.is_local_error()) return std::nullopt;
    // 2. Ended cleanly or by the peer: whatever it still held goes back.
    reclaim_recv_capacity(id);
    release_stream(id);
    if (!is_server) return ConnError::stream(id, reason::kStreamClosed);
    return open_peer_stream(f, spare, v, before);
  }
  if (r == nullptr) return open_peer_stream(f, spare, v, before);

  if (r->state.is_recv_headers()) {
    // The head path.
    if (f.end_stream && f.informational) return ConnError::stream(id, reason::kProtocolError);
    if (r->state.recv_open(f.end_stream, f.informational) == RecvOpen::Refused)
      return ConnError::state(StreamError::library_go_away(reason::kProtocolError));
    if (f.informational) return std::nullopt;
    if (Status e = check_headers_content_length(id, f)) return e;
    const Handle h = r->handle;
    uint8_t flags = f.end_stream ? release_stream(id) : 0;
    v.handle = h;
    v.kind = HeadersKind::Head;
    v.eof = f.end_stream;
    v.flags = flags | grew(pending, before);
    return std::nullopt;
  }
  // The trailers path.
  if (!f.end_stream) return ConnError::stream(id, reason::kProtocolError);
  if (!r->state.recv_close())
    return ConnError::state(StreamError::library_go_away(reason::kProtocolError));
  if (r->content_length.kind() == ContentLength::Kind::Remaining &&
      r->content_length.remaining() != 0)
    return ConnError::stream(id, reason::kProtocolError);
  const Handle h = r->handle;
  const uint8_t flags = release_stream(id);
  v.handle = h;
  v.kind = HeadersKind::Trailers;
  v.eof = true;
  v.flags = flags | grew(pending, before);
  return std::nullopt;
}

// A block for an id that has no record: a new stream on the server, late or wrong otherwise.
Status ConnectionState::open_peer_stream(const HeadersInfo& f, Handle& spare, HeadersVerdict& v,
                                         std::size_t before) noexcept {
  const uint32_t id = f.stream_id;
  if (reset_store.is_recently_reset(id)) return std::nullopt;
  if (!is_server) {
    if (Status e = check_not_idle(id)) return e;
    return ConnError::stream(id, reason::kStreamClosed);
  }
  if (id > max_stream_id) return std::nullopt;
  if ((id & 1u) == 0 || id <= highest_peer_stream_id)
    return ConnError::protocol_sid(reason::kProtocolError, "invalid new stream id ", id);
  // Counted as seen before the refusals below, so a refused id cannot be opened again.
  highest_peer_stream_id = id;
  if (num_streams >= max_concurrent_streams) return ConnError::stream(id, reason::kRefusedStream);
  if (spare == nullptr)
    return ConnError::value("recv_headers: the server role needs a spare stream handle");
  StreamRecord rec = init_stream_record(spare);
  if (rec.state.recv_open(f.end_stream, false) == RecvOpen::Refused)
    return ConnError::state(StreamError::library_go_away(reason::kProtocolError));
  streams.emplace(id, static_cast<StreamRecord&&>(rec));
  ++num_streams;
  last_processed_id = id;
  const Handle h = std::exchange(spare, nullptr);  // the record holds it now
  if (Status e = check_headers_content_length(id, f)) return e;
  pending_accept.insert(id);
  v.handle = h;
  v.kind = HeadersKind::Opened;
  v.eof = f.end_stream;
  v.flags = grew(pending, before);
  return std::nullopt;
}

// ---- DATA --------------------------------------------------------------------------------------

Status ConnectionState::consume_and_give_back(uint32_t n) noexcept {
  if (n == 0) return std::nullopt;
  if (!conn_recv_flow.send_data(n)) return ConnError::flow_control();
  release_conn_recv_capacity(n);
  return std::nullopt;
}

Status ConnectionState::recv_data(const DataInfo& f, DataVerdict& v) noexcept {
  const std::size_t before = pending.size();
  const uint32_t id = f.stream_id;
  const uint32_t n = f.flow_controlled_len;
  v = DataVerdict{};
  StreamRecord* r = find(id);

  // 1. Discarded: a stream this side reset or ended, or one above the served ids.
  const bool discard = r ? (r->state.is_closed() && r->state.is_local_error())
                         : (reset_store.is_recently_reset(id) || (is_server && id > max_stream_id));
  if (discard) {
    if (Status e = consume_and_give_back(n)) return e;
    v.flags = grew(pending, before);
    return std::nullopt;
  }
  // 2. Closed by the peer or fully.
  if (r && closed_by_peer_or_fully(r->state)) {
    reclaim_recv_capacity(id);
    release_stream(id);
    if (Status e = consume_and_give_back(n)) return e;
    return ConnError::stream(id, reason::kStreamClosed);
  }
  // 3. No stream.
  if (r == nullptr) {
    if (Status e = check_not_idle(id)) return e;
    if (Status e = consume_and_give_back(n)) return e;
    return ConnError::stream(id, reason::kStreamClosed);
  }
  // 4. Not receiving a body (no head yet, or the peer already ended it).
  if (!r->state.is_recv_streaming())
    return ConnError::protocol_sid(reason::kProtocolError, "unexpected DATA on stream ", id);
  // 5. The windows: the connection's first, then the stream's.
  if (n > 0 && !conn_recv_flow.send_data(n)) return ConnError::flow_control();
  if (n > 0 && !r->recv_flow.send_data(n)) {
    release_conn_recv_capacity(n);
    return ConnError::stream(id, reason::kFlowControlError);
  }
  // 6. The declared length, counted without padding.
  const ContentLength& cl = r->content_length;
  const bool too_long = (cl.is_head() && f.len != 0) ||
                        (cl.kind() == ContentLength::Kind::Remaining &&
                         (f.len > cl.remaining() || (f.end_stream && cl.remaining() != f.len)));
  if (too_long) {
    release_conn_recv_capacity(n);
    return ConnError::stream(id, reason::kProtocolError);
  }
  (void)r->content_length.dec(f.len);
  // 7. Held until the application releases it; padding carries nothing to release later.
  r->recv_unreleased += n;
  if (f.padding > 0) {
    release_recv_capacity(id, f.padding);
    r = find(id);
    CV_ASSERT(r != nullptr, "a receiving stream keeps its record");
  }
  const Handle h = r->handle;
  // 8. The last frame: never budgeted, delivered even when empty.
  if (f.end_stream) {
    if (!r->state.recv_close())
      return ConnError::state(StreamError::library_go_away(reason::kProtocolError));
    const uint8_t flags = release_stream(id);
    v.handle = h;
    v.deliver = true;
    v.eof = true;
    v.flags = flags | grew(pending, before);
    return std::nullopt;
  }
  // 9. Any other frame is charged to the budget; an empty one delivers nothing.
  std::optional<uint64_t> charge = data_frame_budget.record_data_frame(f.len);
  if (!charge) return ConnError::protocol(reason::kEnhanceYourCalm, "too_many_data_frames");
  r->data_budget_charged += *charge;
  v.flags = grew(pending, before);
  if (f.len > 0) {
    v.handle = h;
    v.deliver = true;
    v.budgeted = true;
  }
  return std::nullopt;
}

// ---- WINDOW_UPDATE -----------------------------------------------------------------------------

Status ConnectionState::recv_window_update(uint32_t sid, uint32_t inc, Vec<Handle>& out) noexcept {
  if (sid == 0) {
    if (!conn_send_flow.inc_window(inc) || !conn_send_flow.assign_capacity(inc))
      return ConnError::flow_control();
    admit_capacity_waiter();
    if (auto front = rotation_front()) out.push_back(find(*front)->handle);
    return std::nullopt;
  }
  if (StreamRecord* r = find(sid)) {
    if (!r->send_flow.inc_window(inc) || !r->send_flow.assign_capacity(inc))
      return ConnError::stream(sid, reason::kFlowControlError);
    out.push_back(r->handle);
    return std::nullopt;
  }
  if (reset_store.contains(sid)) return std::nullopt;
  return check_not_idle(sid);
}

void ConnectionState::accepted(uint32_t sid) noexcept {
  pending_accept.erase(sid);
  pending_accept_resets.erase(sid);
}

// ---- resets ------------------------------------------------------------------------------------

ResetVerdict ConnectionState::send_reset(uint32_t sid, uint32_t r, Initiator initiator) noexcept {
  ResetVerdict v;
  StreamRecord* rec = find(sid);
  if (rec == nullptr) return v;
  v.handle = rec->handle;
  if (!rec->state.is_closed()) {
    rec->state.set_reset(sid, r, initiator);
    v.stop = reader_stop(rec->state);
    reclaim_recv_capacity(sid);
    queue_rst_stream(sid, r);
    v.flags = release_stream(sid);
    reset_store.remember(sid);
    return v;
  }
  // Already closed: nothing goes on the wire. A clean close takes the reset as its cause.
  if (rec->state.cause() == CauseKind::EndStream) rec->state.set_reset(sid, r, initiator);
  const bool by_peer = remote_cause(rec->state);
  v.stop = reader_stop(rec->state);
  reclaim_recv_capacity(sid);
  v.flags = release_stream(sid);
  if (!by_peer) reset_store.remember(sid);
  return v;
}

Status ConnectionState::recv_reset(uint32_t sid, uint32_t code,
                                   std::optional<PeerReset>& out) noexcept {
  const std::size_t before = pending.size();
  out.reset();
  if (sid == 0) return ConnError::protocol(reason::kProtocolError, "RST_STREAM on stream 0");
  StreamRecord* r = find(sid);
  if (r == nullptr) {
    if (reset_store.contains(sid)) return std::nullopt;
    return check_not_idle(sid);
  }
  if (is_server && pending_accept.count(sid) != 0) {
    if (pending_accept_resets.size() >= max_pending_accept_reset_streams)
      return ConnError::protocol(reason::kEnhanceYourCalm, "too_many_resets");
    pending_accept_resets.insert(sid);
  }
  if (r->released) return std::nullopt;
  PeerReset p;
  p.notify_body = !r->state.is_recv_end_stream();
  if (!r->state.is_closed()) r->state.recv_reset(sid, code, false);
  p.handle = r->handle;
  p.stop = stream_stop(r->state);
  reclaim_recv_capacity(sid);
  p.flags = release_stream(sid) | grew(pending, before);
  out = p;
  return std::nullopt;
}

ResetVerdict ConnectionState::reset_stream(uint32_t sid, uint32_t r, Initiator initiator) noexcept {
  const std::size_t before = pending.size();
  ResetVerdict v = send_reset(sid, r, initiator);
  v.flags |= grew(pending, before);
  return v;
}

Status ConnectionState::reset_on_error(uint32_t sid, uint32_t r, ResetVerdict& v) noexcept {
  if (sid == 0 || sid > kMaxStreamId) {
    // Neither names a stream: an RST_STREAM for it would be a protocol error of our own.
    ConnError e = ConnError::protocol_sid(
        0, "reset_on_error: stream id must be in [1, 2147483647], got ", sid);
    e.kind = ConnError::Kind::Value;
    return e;
  }
  const std::size_t before = pending.size();
  ++local_error_resets;
  if (max_local_error_reset_streams && local_error_resets > *max_local_error_reset_streams)
    return ConnError::protocol(reason::kEnhanceYourCalm, "too many stream resets");
  if (find(sid)) {
    v = send_reset(sid, r, Initiator::Library);
    v.flags |= grew(pending, before);
    return std::nullopt;
  }
  // A stream already forgotten, or one refused before it had a record.
  reset_store.remember(sid);
  queue_rst_stream(sid, r);
  v = ResetVerdict{};
  v.flags = flag::kWake;
  return std::nullopt;
}

ResetVerdict ConnectionState::aclose_body(uint32_t sid) noexcept {
  const std::size_t before = pending.size();
  StreamRecord* r = find(sid);
  if (r == nullptr) return ResetVerdict{};
  if (r->state.is_recv_end_stream()) {
    // The body arrived whole: nothing to cancel, only the unread bytes to give back.
    reclaim_recv_capacity(sid);
    ResetVerdict v;
    v.flags = release_stream(sid) | grew(pending, before);
    return v;
  }
  ResetVerdict v = send_reset(sid, reason::kCancel, Initiator::User);
  v.flags |= grew(pending, before);
  return v;
}

// ---- capacity release --------------------------------------------------------------------------

void ConnectionState::release_recv_capacity(uint32_t sid, uint32_t n) noexcept {
  StreamRecord* r = find(sid);
  if (r == nullptr || r->recv_reclaimed) return;
  // Only bytes still outstanding can be given back: a larger release (a padding released
  // twice, say) would open the windows past what the peer may send and undo back-pressure.
  n = std::min(n, r->recv_unreleased);
  r->recv_unreleased -= n;
  if (r->state.is_recv_end_stream()) {
    // Nothing more will arrive: the capacity is kept but never announced.
    (void)r->recv_flow.assign_capacity(n);
  } else if (auto inc = r->recv_flow.release(n)) {
    queue_window_update(sid, *inc);
  }
  release_conn_recv_capacity(n);
  drop_finished_record(sid);
}

void ConnectionState::release_conn_recv_capacity(uint32_t n) noexcept {
  if (n == 0) return;
  if (auto inc = conn_recv_flow.release(n)) queue_window_update(0, *inc);
}

void ConnectionState::reclaim_recv_capacity(uint32_t sid) noexcept {
  StreamRecord* r = find(sid);
  if (r == nullptr) return;
  if (r->data_budget_charged > 0) {
    data_frame_budget.release(r->data_budget_charged);
    r->data_budget_charged = 0;
  }
  const uint32_t u = r->recv_unreleased;
  r->recv_unreleased = 0;
  r->recv_reclaimed = true;
  release_conn_recv_capacity(u);
  drop_finished_record(sid);
}

uint8_t ConnectionState::release_capacity(uint32_t sid, uint32_t n) noexcept {
  const std::size_t before = pending.size();
  release_recv_capacity(sid, n);
  return grew(pending, before);
}

void ConnectionState::release_data_frame(uint32_t sid, uint64_t payload_len) noexcept {
  StreamRecord* r = find(sid);
  if (r == nullptr || payload_len == 0 || payload_len >= kDataFrameOverheadThreshold) return;
  const uint64_t g = std::min(r->data_budget_charged, kDataFrameOverheadThreshold - payload_len);
  r->data_budget_charged -= g;
  data_frame_budget.release(g);
  drop_finished_record(sid);
}

}  // namespace corvale::h2
