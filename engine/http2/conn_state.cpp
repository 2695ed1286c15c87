/*
 * Keeps the books of one HTTP/2 connection: its stream records, send queues, settings, shutdown
 * progress and unsent output. No I/O happens here; frames are appended to pending, and callers
 * learn what to do next from flags, handles and errors. A finished stream leaves through
 * release_stream and a cut-off one through abort_stream, which both take it out of the queues
 * before its record goes. Handles that are given up collect in dropped. Output leaves in batches:
 * take_pending hands over the bytes, and credit_written, called once they are written, gives the
 * streams their buffer room back.
 */
#include "engine/http2/conn_state.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "engine/base/invariant.h"
#include "engine/http2/frame_encoder.h"

namespace corvale::h2 {

// ---- errors ------------------------------------------------------------------------------------

namespace {

void append_decimal(String& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of space and its error
  // code needs no check. The text has no terminator, hence the explicit length.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

// Like the factories below, it sets the kind and the fields that belong to it, leaving the others
// at their defaults. The message is copied, so the view need not outlive the call.
ConnError ConnError::protocol(uint32_t r, std::string_view message) noexcept {
  ConnError e;
  e.kind = Kind::Protocol;
  e.reason = r;
  e.message.assign(message.data(), message.size());
  return e;
}

// The prefix brings its own trailing space: "frame on idle stream " and 7 give "frame on idle
// stream 7". The id appears only in the text; stream_id stays unset.
ConnError ConnError::protocol_sid(uint32_t r, std::string_view prefix, uint32_t sid) noexcept {
  ConnError e = protocol(r, prefix);
  append_decimal(e.message, sid);
  return e;
}

ConnError ConnError::flow_control() noexcept {
  ConnError e;
  e.kind = Kind::FlowControl;
  e.reason = reason::kFlowControlError;
  return e;
}

ConnError ConnError::stream(uint32_t sid, uint32_t r) noexcept {
  ConnError e;
  e.kind = Kind::Stream;
  e.stream_id = sid;
  e.reason = r;
  return e;
}

ConnError ConnError::state(const StreamError& se) noexcept {
  ConnError e;
  e.kind = Kind::State;
  e.state_error = se;
  return e;
}

ConnError ConnError::user(UserErrorKind k) noexcept {
  ConnError e;
  e.kind = Kind::User;
  e.user_kind = k;
  return e;
}

ConnError ConnError::from_outbound(const OutboundError& o) noexcept {
  ConnError e;
  e.kind = Kind::Outbound;
  e.outbound = o;
  return e;
}

ConnError ConnError::value(std::string_view message) noexcept {
  ConnError e;
  e.kind = Kind::Value;
  e.message.assign(message.data(), message.size());
  return e;
}

// ---- reset store -------------------------------------------------------------------------------

uint64_t ResetStore::monotonic_ns() noexcept {
  // A steady clock, so changes to the wall clock cannot shorten or stretch the time an entry is
  // kept. Only differences between two readings mean something.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Ignores age: an expired entry that has not been removed yet still counts. is_recently_reset is
// the check that respects time.
bool ResetStore::contains(uint32_t sid) const noexcept {
  for (const Entry& e : entries_)
    if (e.sid == sid) return true;
  return false;
}

bool ResetStore::is_recently_reset(uint32_t sid) noexcept {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].sid != sid) continue;
    if (!expired(entries_[i], clock_())) return true;
    // Erasing shifts the later entries, so the loop ends here. Nothing is missed, as remember
    // keeps one entry per id.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return false;
  }
  return false;
}

void ResetStore::remember(uint32_t sid) noexcept {
  const uint64_t now = clock_();
  // Expired entries go first, to make room. A store that is still full keeps what it has and does
  // not take the new id, which bounds both memory and the linear scans.
  std::erase_if(entries_, [&](const Entry& e) { return expired(e, now); });
  if (entries_.size() >= kCapacity) return;
  for (Entry& e : entries_) {
    if (e.sid == sid) {
      e.at = now;
      return;
    }
  }
  entries_.push_back(Entry{sid, now});
}

// ---- construction ------------------------------------------------------------------------------

std::optional<String> validate_config(const ConnConfig& c) noexcept {
  // Both ends of the range are allowed. This check has to stay first: recv_settings passes a
  // config with a bad frame size and expects this message back.
  if (c.max_frame_size < kDefaultMaxFrameSize || c.max_frame_size > kMaxMaxFrameSize) {
    String s = "max_frame_size must be in [";
    append_decimal(s, kDefaultMaxFrameSize);
    s += ", ";
    append_decimal(s, kMaxMaxFrameSize);
    s += "], got ";
    append_decimal(s, c.max_frame_size);
    return s;
  }
  if (c.initial_window_size > kMaxWindowSize || c.connection_window > kMaxWindowSize) {
    String s = "window sizes must be <= ";
    append_decimal(s, kMaxWindowSize);
    s += " (RFC 9113 6.9.1)";
    return s;
  }
  return std::nullopt;
}

namespace {

Settings local_settings_of(const ConnConfig& c) {
  Settings s;
  // Set only if the configuration made a choice; otherwise the field keeps its default from
  // Settings.
  if (c.enable_push) s.enable_push = *c.enable_push ? 1u : 0u;
  // A client never announces a stream limit: it only applies one to what the peer opens.
  if (c.is_server) s.max_concurrent_streams = c.max_concurrent_streams;
  s.initial_window_size = c.initial_window_size;
  s.max_frame_size = c.max_frame_size;
  s.max_header_list_size = c.max_header_list_size;
  return s;
}

}  // namespace

// Ranges are not checked here, so the configuration should have passed validate_config: window
// sizes are later cast to int32_t, where a larger value would turn negative. An absent stream
// limit becomes UINT64_MAX, which spares later comparisons a special case.
ConnectionState::ConnectionState(const ConnConfig& c) noexcept
    : is_server(c.is_server),
      max_send_buf_size(c.max_send_buf_size),
      connection_window(c.connection_window),
      max_concurrent_streams(c.max_concurrent_streams ? *c.max_concurrent_streams : UINT64_MAX),
      max_pending_accept_reset_streams(c.max_pending_accept_reset_streams),
      max_local_error_reset_streams(c.max_local_error_reset_streams),
      auto_date_header(c.auto_date_header),
      local_settings(local_settings_of(c)),
      initial_window_size(c.initial_window_size),
      // Until the peer acknowledges our SETTINGS it may send by the default window of 65535,
      // so streams opened before then get at least that much.
      stream_recv_window(std::max<uint32_t>(c.initial_window_size, 65535)),
      data_frame_budget(DataFrameBudget::resolve(c.data_frame_budget, c.connection_window)) {}

// ---- records -----------------------------------------------------------------------------------

StreamRecord ConnectionState::init_stream_record(Handle handle) const noexcept {
  // Both windows start from the sizes in force now. Later changes reach existing records through
  // apply_own_initial_window and apply_peer_initial_window.
  StreamRecord r;
  r.handle = handle;
  r.send_flow = FlowControl(static_cast<int32_t>(peer_initial_window_size),
                            static_cast<int32_t>(peer_initial_window_size));
  r.recv_flow = FlowControl(static_cast<int32_t>(stream_recv_window),
                            static_cast<int32_t>(stream_recv_window));
  return r;
}

// The pointer is for short use: release_stream and abort_stream can erase the record behind it, so
// look it up again after such a call.
StreamRecord* ConnectionState::find(uint32_t sid) noexcept {
  auto it = streams.find(sid);
  return it == streams.end() ? nullptr : &it->second;
}

const StreamRecord* ConnectionState::find(uint32_t sid) const noexcept {
  auto it = streams.find(sid);
  return it == streams.end() ? nullptr : &it->second;
}

StreamRecord& ConnectionState::insert_stream(uint32_t sid, Handle handle) noexcept {
  auto [it, inserted] = streams.emplace(sid, init_stream_record(handle));
  CV_ASSERT(inserted, "a new stream id");
  // Counts streams that are not yet released. It can be lower than streams.size(), because a
  // released record may stay for its receive accounting.
  ++num_streams;
  return it->second;
}

void ConnectionState::remove_record(uint32_t sid) noexcept {
  auto it = streams.find(sid);
  if (it == streams.end()) return;
  // The handle is parked in dropped, not let go here. num_streams is left alone, so a live stream
  // has to pass through release_stream first.
  if (it->second.handle) dropped.push_back(it->second.handle);
  streams.erase(it);
}

// ---- the ways a stream leaves ------------------------------------------------------------------

uint8_t ConnectionState::release_stream(uint32_t sid) noexcept {
  StreamRecord* r = find(sid);
  // The released flag makes repeated calls harmless: the stream count and the slot are given back
  // once.
  if (r == nullptr || !r->state.is_closed() || r->released) return 0;
  uint8_t flags = 0;
  r->released = true;
  --num_streams;
  if (r->slot_claimed) {
    r->slot_claimed = false;
    if (num_open_streams > 0) --num_open_streams;
    flags |= flag::kSlotFreed;
  }
  // Both calls look the record up, so they must run before it is removed; afterwards they would
  // find nothing and leave the id in the queues.
  flags |= rotation_remove(sid);
  flags |= capacity_wait_remove(sid);
  // With received bytes or budget still outstanding the record stays behind, and
  // drop_finished_record removes it later.
  if (r->recv_unreleased == 0 && r->data_budget_charged == 0) remove_record(sid);
  // The last stream to leave after the final GOAWAY ends accepting. If none was left when that
  // GOAWAY was queued, recv_ping has already reported it.
  if (shutdown_final && is_server && num_streams == 0) flags |= flag::kStopAccepting;
  flags |= maybe_close_after_goaway();
  return flags;
}

AbortResult ConnectionState::abort_stream(uint32_t sid, AbortCause cause) noexcept {
  AbortResult out;
  StreamRecord* r = find(sid);
  if (r == nullptr) return out;
  // Read before the state changes. A stream that was already closed is cleaned up but not reported
  // again.
  const bool was_closed = r->state.is_closed();
  if (cause.goaway) {
    if (!was_closed)
      r->state = StreamState::closed_error(StreamError::go_away(cause.code, Initiator::Remote));
  } else {
    r->state.recv_eof();
  }
  if (!was_closed) {
    // Handle and stop are set together, so callers may read the stop whenever the handle is not
    // null.
    out.handle = r->handle;
    out.stop = stream_stop(r->state);
  }
  // What the stream still held is forgotten, not given back: the connection is going away.
  r->recv_unreleased = 0;
  r->data_budget_charged = 0;
  r->recv_reclaimed = true;
  // Does nothing for a stream that was released earlier and kept only for its accounting. The
  // remove_record call after it erases that record too, and is a no-op if the record is already
  // gone.
  out.flags = release_stream(sid);
  remove_record(sid);
  return out;
}

void ConnectionState::drop_finished_record(uint32_t sid) noexcept {
  const StreamRecord* r = find(sid);
  // Requires released, since a live stream with nothing outstanding must keep its record.
  if (r && r->released && r->recv_unreleased == 0 && r->data_budget_charged == 0)
    remove_record(sid);
}

uint8_t ConnectionState::maybe_close_after_goaway() noexcept {
  // Ends the connection once, after the peer's GOAWAY and when the last stream is gone. A GOAWAY
  // with kGracefulGoAwayId is only advance notice, so it does not count. If the peer named 7 while
  // 5 and 7 were live, the reply waits for both.
  if (goaway_replied || stored_error.is_set() || num_streams != 0 || !peer_goaway ||
      peer_goaway->last_stream_id == kGracefulGoAwayId)
    return 0;
  goaway_replied = true;
  queue_goaway(own_goaway_last_id(), reason::kNoError);
  // Stored as an error so that open_stream and writer_start refuse from now on.
  stored_error.kind = StoredError::Kind::Message;
  stored_error.message = "connection closed: GOAWAY exchanged";
  return flag::kWake | flag::kConnDone;
}

Status ConnectionState::check_not_idle(uint32_t sid) const noexcept {
  // Judged from the id counters, as the record of a used stream may be gone. On a client whose
  // next id is 9, a frame on 7 passes while one on 9 is an error; even ids count as idle on both
  // sides.
  const bool odd = (sid & 1u) != 0;
  const bool used = is_server ? (odd && sid <= highest_peer_stream_id)
                              : (odd && sid < next_stream_id);
  if (used) return std::nullopt;
  return ConnError::protocol_sid(reason::kProtocolError, "frame on idle stream ", sid);
}

// ---- send queues -------------------------------------------------------------------------------

namespace {

void erase_all(IdQueue& q, uint32_t sid) {
  q.erase(std::remove(q.begin(), q.end(), sid), q.end());
}

}  // namespace

std::optional<uint32_t> ConnectionState::rotation_front() noexcept {
  // Entries can go stale in the queue, so they are weeded out here on the way to the first usable
  // one. An id that is returned has a live record.
  if (streams.empty()) {
    send_rotation.clear();
    return std::nullopt;
  }
  while (!send_rotation.empty()) {
    const uint32_t sid = send_rotation.front();
    const StreamRecord* r = find(sid);
    if (r && r->in_rotation && !r->released && is_send_streaming(*r)) return sid;
    send_rotation.pop_front();
  }
  return std::nullopt;
}

void ConnectionState::rotation_push(uint32_t sid) noexcept {
  StreamRecord* r = find(sid);
  // The flag, not a search of the queue, prevents a second entry for the same stream.
  if (r == nullptr || r->in_rotation) return;
  r->in_rotation = true;
  r->frames_in_batch = 0;
  send_rotation.push_back(sid);
}

uint8_t ConnectionState::rotation_yield(uint32_t sid) noexcept {
  if (send_rotation.empty())
    return (!capacity_waiters.empty() && conn_send_flow.window() > 0) ? flag::kCapacity : 0;
  // Only the front can give up its turn: 5, 7, 9 becomes 7, 9, 5, and 5 starts its next turn with
  // a fresh quota.
  if (send_rotation.front() == sid) {
    send_rotation.pop_front();
    send_rotation.push_back(sid);
    if (StreamRecord* r = find(sid)) r->frames_in_batch = 0;
  }
  return flag::kCapacity;
}

uint8_t ConnectionState::rotation_remove(uint32_t sid) noexcept {
  StreamRecord* r = find(sid);
  if (r == nullptr || !r->in_rotation) return 0;
  r->in_rotation = false;
  r->frames_in_batch = 0;
  // Removing the front passes the turn on, which kCapacity reports. In a rotation of 5, 7, taking
  // out 5 reports it, while taking out 7 changes nobody's turn and returns 0.
  if (!send_rotation.empty() && send_rotation.front() == sid) {
    const bool others = send_rotation.size() > 1;
    send_rotation.pop_front();
    if (others) return flag::kCapacity;
    // The rotation is now empty, so a wake helps only if a waiter exists and the connection window
    // can admit it.
    return (!capacity_waiters.empty() && conn_send_flow.window() > 0) ? flag::kCapacity : 0;
  }
  erase_all(send_rotation, sid);
  return 0;
}

void ConnectionState::capacity_wait_push(uint32_t sid) noexcept {
  StreamRecord* r = find(sid);
  if (r == nullptr || r->capacity_waiting) return;
  r->capacity_waiting = true;
  capacity_waiters.push_back(sid);
}

uint8_t ConnectionState::capacity_wait_remove(uint32_t sid) noexcept {
  StreamRecord* r = find(sid);
  if (r == nullptr || !r->capacity_waiting) return 0;
  r->capacity_waiting = false;
  // When the front waiter leaves, kCapacity is reported if a stream in the rotation, or the next
  // waiter, might go on. Leaving from further back reports nothing.
  if (!capacity_waiters.empty() && capacity_waiters.front() == sid) {
    capacity_waiters.pop_front();
    if (!send_rotation.empty()) return flag::kCapacity;
    return (!capacity_waiters.empty() && conn_send_flow.window() > 0) ? flag::kCapacity : 0;
  }
  erase_all(capacity_waiters, sid);
  return 0;
}

void ConnectionState::admit_capacity_waiter() noexcept {
  // Admits one waiter at most, and only into an empty rotation with connection window left, so
  // streams already taking turns go first.
  if (conn_send_flow.window() <= 0 || rotation_front()) return;
  while (!capacity_waiters.empty()) {
    const uint32_t sid = capacity_waiters.front();
    capacity_waiters.pop_front();
    StreamRecord* r = find(sid);
    if (r && r->capacity_waiting && !r->released && is_send_streaming(*r)) {
      // Cleared along with the queue entry, so that the stream can wait again if the connection
      // window runs out once more.
      r->capacity_waiting = false;
      rotation_push(sid);
      return;
    }
  }
}

// ---- frames into pending -----------------------------------------------------------------------

void ConnectionState::queue_settings(const Settings& s) noexcept {
  encode_settings_frame(s, pending);
}

void ConnectionState::queue_ping(const std::array<unsigned char, 8>& data, bool ack) noexcept {
  // The length is passed explicitly because the payload is raw bytes and may contain zeros.
  auto err = encode_ping_frame(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), ack, pending);
  CV_ASSERT(!err, "an 8-byte ping payload");
}

void ConnectionState::queue_goaway(uint32_t last_stream_id, uint32_t error_code) noexcept {
  auto err = encode_goaway_frame(last_stream_id, error_code, {}, pending);
  CV_ASSERT(!err, "a 31-bit last stream id");
}

void ConnectionState::queue_window_update(uint32_t sid, uint32_t increment) noexcept {
  auto err = encode_window_update_frame(sid, increment, pending);
  CV_ASSERT(!err, "a 31-bit stream id");
}

// Only appends the frame. Closing the stream and releasing its record is up to the caller.
void ConnectionState::queue_rst_stream(uint32_t sid, uint32_t r) noexcept {
  auto err = encode_rst_stream_frame(sid, r, pending);
  CV_ASSERT(!err, "a 31-bit stream id");
}

// ---- connection control ------------------------------------------------------------------------

void ConnectionState::begin() noexcept {
  // Must run before other output is queued: a client's preface has to be the first bytes on the
  // connection, directly followed by its SETTINGS.
  if (!is_server) pending.append(kClientPreface);
  queue_settings(local_settings);
  local_settings_state = 1;
  // SETTINGS cannot change the connection window, which starts at 65535, so the rest is granted by
  // WINDOW_UPDATE on stream 0. A configured 1048576 gives an increment of 983041. A smaller size
  // sends nothing, as the frame can only raise a window.
  if (connection_window > 65535) {
    if (auto inc = conn_recv_flow.release(connection_window - 65535)) queue_window_update(0, *inc);
  }
}

void ConnectionState::apply_local_settings(Codec& decoder) const noexcept {
  // A setting without a value leaves the decoder's current limit in place.
  if (local_settings.header_table_size)
    decoder.set_recv_header_table_size(*local_settings.header_table_size);
  if (local_settings.max_frame_size) decoder.set_max_recv_frame_size(*local_settings.max_frame_size);
  if (local_settings.max_header_list_size)
    decoder.set_max_header_list_size(*local_settings.max_header_list_size);
}

Status ConnectionState::apply_own_initial_window() noexcept {
  const uint32_t old = stream_recv_window;
  stream_recv_window = initial_window_size;
  if (old == stream_recv_window) return std::nullopt;
  // The configured size replaces the larger one used at the start. With 32768 configured, each
  // stream moves by 32768 - 65535 = -32767. Windows are shifted, not reset, so bytes already
  // received stay counted.
  const int64_t delta = static_cast<int64_t>(stream_recv_window) - old;
  for (auto& [sid, r] : streams)
    if (!r.recv_flow.adjust(delta)) return ConnError::flow_control();
  return std::nullopt;
}

Status ConnectionState::apply_peer_initial_window(uint32_t v, Vec<Handle>& wake) noexcept {
  const uint32_t old = peer_initial_window_size;
  if (v == old) return std::nullopt;
  // Stored before the loop so that streams opened later start with the new size.
  peer_initial_window_size = v;
  // Signed, since the size may shrink. Going from 65535 to 16384 shifts each window by -49151, so
  // one at 10000 drops to -39151 and its stream cannot send until the peer grants more.
  const int64_t delta = static_cast<int64_t>(v) - old;
  for (auto& [sid, r] : streams) {
    // Only the streams whose send half can still be opened or is open have a send window to
    // move; a stream that sent END_STREAM, a reserved-remote one and a closed one do not.
    const auto k = r.state.kind();
    if (k != StreamState::Kind::Idle && k != StreamState::Kind::ReservedLocal &&
        k != StreamState::Kind::Open && k != StreamState::Kind::HalfClosedRemote)
      continue;
    if (!r.send_flow.adjust(delta)) return ConnError::flow_control();
    // Only growth can unblock a sender, so a smaller window wakes nobody.
    if (delta > 0) wake.push_back(r.handle);
  }
  return std::nullopt;
}

Status ConnectionState::count_ack(std::string_view refusal) noexcept {
  // Bounds the replies waiting in pending. Without it, a peer sending PING or SETTINGS faster than
  // the output is taken could grow the buffer without end. take_pending resets the count.
  if (unflushed_acks >= kMaxUnflushedAcks)
    return ConnError::protocol(reason::kEnhanceYourCalm, refusal);
  ++unflushed_acks;
  return std::nullopt;
}

Status ConnectionState::recv_settings(const Settings& s, SettingsResult& out) noexcept {
  // Meant for SETTINGS that carry values, not for acknowledgements, because each accepted call
  // queues an acknowledgement of its own.
  if (Status e = count_ack("too_many_settings")) return e;
  // The acknowledgement goes first: it stays queued whatever a later step refuses.
  Settings ack;
  ack.ack = true;
  queue_settings(ack);
  out.flags = flag::kWake;
  out.initial = !peer_settings_received;
  peer_settings_received = true;
  if (s.header_table_size) {
    peer_header_table_size = *s.header_table_size;
    // The peer's value is only an upper bound for our encoder: if it allows 65536 and our cap is
    // 4096, the table gets 4096.
    hpack_encoder.update_max_size(std::min<uint64_t>(*s.header_table_size, send_header_table_cap));
  }
  if (s.max_frame_size) {
    const uint32_t v = *s.max_frame_size;
    if (v < kDefaultMaxFrameSize || v > kMaxMaxFrameSize) {
      // Borrows the wording of validate_config. The value is known to be out of range, so the
      // optional holds a message.
      ConnConfig c;
      c.max_frame_size = v;
      return ConnError::value(*validate_config(c));
    }
    peer_max_frame_size = v;
  }
  if (s.max_concurrent_streams) {
    peer_max_concurrent_streams = *s.max_concurrent_streams;
    // Only a client limits its own opens by this value. The flag is raised even if the limit fell,
    // because a woken opener checks can_open again.
    if (!is_server) {
      stream_limit = *s.max_concurrent_streams;
      out.flags |= flag::kSlotFreed;
    }
  }
  if (s.initial_window_size)
    if (Status e = apply_peer_initial_window(*s.initial_window_size, out.wake)) return e;
  return std::nullopt;
}

Status ConnectionState::recv_ping(bool ack, const std::array<unsigned char, 8>& data,
                                  uint8_t& flags) noexcept {
  flags = 0;
  if (!ack) {
    if (Status e = count_ack("too_many_pings")) return e;
    queue_ping(data, true);
    flags = flag::kWake;
    return std::nullopt;
  }
  // Acknowledgements of other pings are ignored, and shutdown_final makes a repeated one harmless.
  if (data == kShutdownPingPayload && is_server && graceful && !shutdown_final) {
    // Phase 2: the peer has seen our first GOAWAY, so nothing it opened after it can still be
    // in flight; last_processed_id is final.
    shutdown_final = true;
    max_stream_id = last_processed_id;
    queue_goaway(last_processed_id, reason::kNoError);
    flags = flag::kWake;
    if (num_streams == 0) flags |= flag::kStopAccepting;
  }
  return std::nullopt;
}

Status ConnectionState::recv_go_away(uint32_t last_stream_id, uint32_t error_code,
                                     Handle debug_data, GoAwayResult& out) noexcept {
  // A peer may repeat GOAWAY with the same or a lower id, but must not take back a promise that
  // streams above the earlier id were not processed.
  if (peer_goaway && last_stream_id > peer_goaway->last_stream_id) {
    if (debug_data) dropped.push_back(debug_data);
    return ConnError::protocol(reason::kProtocolError, "GOAWAY may not raise last_stream_id");
  }
  // This method takes over debug_data. The handle it replaces has to reach dropped before the
  // assignment overwrites it.
  if (peer_goaway && peer_goaway->debug_data) dropped.push_back(peer_goaway->debug_data);
  peer_goaway = PeerGoAway{last_stream_id, error_code, debug_data};
  // A server only records the notice: the id concerns streams that the receiver of the GOAWAY
  // opened, so requests in progress continue.
  if (is_server) return std::nullopt;
  // The ids are collected first because abort_stream erases from streams, which must not happen
  // during the iteration. With a last id of 5, streams 3 and 5 continue and 7 is aborted.
  Vec<uint32_t> above;
  for (const auto& [sid, r] : streams)
    if (sid > last_stream_id) above.push_back(sid);
  // Set even if nothing was aborted, so that callers waiting for a slot wake up and learn from
  // open_stream that no new streams are taken.
  out.flags = flag::kSlotFreed;
  for (uint32_t sid : above) {
    AbortResult a = abort_stream(sid, AbortCause{true, error_code});
    out.flags |= a.flags;
    if (a.handle) out.stopped.push_back(StoppedStream{a.handle, *a.stop});
  }
  return std::nullopt;
}

uint8_t ConnectionState::send_goaway(uint32_t r) noexcept {
  // Only queues the frame; neither the streams nor the shutdown state change.
  queue_goaway(own_goaway_last_id(), r);
  return flag::kWake;
}

uint8_t ConnectionState::begin_graceful_shutdown() noexcept {
  if (graceful) return 0;
  graceful = true;
  // The first GOAWAY names kGracefulGoAwayId so that requests already on their way are still
  // accepted. The ping must follow it: its acknowledgement then proves that the peer has received
  // the GOAWAY, and recv_ping sends the final one.
  queue_goaway(kGracefulGoAwayId, reason::kNoError);
  queue_ping(kShutdownPingPayload, false);
  return flag::kWake;
}

void ConnectionState::fail(Handle exc, std::string_view message,
                           Vec<StoppedStream>& out) noexcept {
  // The first error is kept, and a later exc goes to dropped. It is stored before the streams are
  // aborted, because release_stream could otherwise answer an earlier GOAWAY and store its own
  // message.
  if (!stored_error.is_set()) {
    if (exc) {
      stored_error.kind = StoredError::Kind::Object;
      stored_error.object = exc;
    } else {
      stored_error.kind = StoredError::Kind::Message;
      stored_error.message.assign(message.data(), message.size());
    }
  } else if (exc) {
    dropped.push_back(exc);
  }
  // A copy of the ids, since abort_stream erases records as the loop runs.
  Vec<uint32_t> ids;
  ids.reserve(streams.size());
  for (const auto& [sid, r] : streams) ids.push_back(sid);
  for (uint32_t sid : ids) {
    AbortResult a = abort_stream(sid, AbortCause{false, 0});
    if (a.handle) out.push_back(StoppedStream{a.handle, *a.stop});
  }
}

// ---- pending-send buffer -----------------------------------------------------------------------

TakenBatch ConnectionState::take_pending() noexcept {
  TakenBatch b;
  b.buffer = static_cast<BytesMut&&>(pending);
  if (spare) {
    // The spare buffer takes over as pending while the caller writes the filled one, so new frames
    // can be queued during the write.
    pending = static_cast<BytesMut&&>(*spare);
    spare.reset();
  } else {
    pending = BytesMut();
  }
  // Appended, not assigned, so credits of an earlier batch that is not yet credited are kept.
  // credit_written settles everything taken so far, so call it only when all of that is written.
  written_credits.insert(written_credits.end(), credit_batch.begin(), credit_batch.end());
  credit_batch.clear();
  unflushed_acks = 0;
  b.stopping = stopping;
  return b;
}

std::optional<BytesMut> ConnectionState::give_back_batch(BytesMut&& buffer) noexcept {
  // One spare is enough. A further buffer goes back to the caller.
  if (spare) return static_cast<BytesMut&&>(buffer);
  buffer.clear();
  spare = static_cast<BytesMut&&>(buffer);
  return std::nullopt;
}

void ConnectionState::credit_written(Vec<Handle>& out) noexcept {
  // A new number for each call marks the streams already reported. With credits of 100 for stream
  // 1, 50 for 3 and 20 for 1, stream 1 gets 120 bytes back but appears once in out.
  const uint64_t mark = ++credit_calls;
  for (const Credit& c : written_credits) {
    StreamRecord* r = find(c.stream_id);
    // The stream may have left while its bytes were being written; its credit then has no use.
    if (r == nullptr) continue;
    r->send_buffered = c.bytes > r->send_buffered ? 0 : r->send_buffered - c.bytes;
    // A written batch opens a new quota, which lets a stream that send_data paused at its frame
    // quota continue.
    r->frames_in_batch = 0;
    if (r->credit_mark != mark) {
      r->credit_mark = mark;
      out.push_back(r->handle);
    }
  }
  // Cleared, not swapped out: its capacity serves the next batches.
  written_credits.clear();
}

}  // namespace corvale::h2
