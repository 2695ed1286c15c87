/*
 * Decides what a server connection does next purely from the flags in ServerConn, and leaves
 * reading, writing and closing to the caller. A message runs from begin_read through
 * next_read_step to accept_request, whose sequence number the body and response calls then
 * present, so that a call for a message no longer current changes nothing. The response goes
 * through claim_response, record_response_head and finish_response, which settles whether
 * begin_read may start another message. Nothing here takes a lock, though the flags are shared by
 * the body reader, the watcher and the response.
 */
#include "engine/http1/server_state.h"

#include <time.h>

namespace corvale::h1 {

namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

// Starts the head clock unless a head read already runs: a head that spans several reads keeps
// its first start time.
void start_head_clock(ServerConn& c, MonoInstant now) {
  if (!c.head_read_started) c.head_read_started = now;
}

}  // namespace

MonoInstant mono_now() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return MonoInstant{static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec};
}

// Whole seconds and the remainder are converted apart, to keep precision for large differences:
// 2,500,000,000 ns gives 2 + 0.5 = 2.5. A start at or after now gives 0, never a negative time.
double seconds_between(MonoInstant start, MonoInstant now) noexcept {
  if (start.ns >= now.ns) return 0.0;
  int64_t d = now.ns - start.ns;
  return static_cast<double>(d / kNsPerSec) + static_cast<double>(d % kNsPerSec) / 1e9;
}

// ---- closing and handing over -------------------------------------------------------------

bool close_connection(ServerConn& c) noexcept {
  c.closed = true;
  c.reusable = false;
  // False once hand_over has run: the connection then belongs to its new owner.
  return !c.upgraded;
}

void hand_over(ServerConn& c) noexcept {
  c.upgraded = true;
  c.closed = true;
  c.reusable = false;
}

// ---- reading the next head ----------------------------------------------------------------

BeginRead begin_read(ServerConn& c) noexcept {
  if (c.closed || !c.reusable) return BeginRead::None;
  if (c.current_seq == 0) return BeginRead::Ready;
  if (!c.response_done) return BeginRead::Raise;
  if (c.body_complete) return BeginRead::Ready;
  // Taking the claim for the drain makes begin_body_read refuse until drain_done releases it, so
  // two readers never share the body.
  if (!c.read_claimed) {
    c.read_claimed = true;
    return BeginRead::Drain;
  }
  // A body reader still owns the read, so the rest of the body cannot be drained.
  return BeginRead::Close;
}

DrainDone drain_done(ServerConn& c, bool complete) noexcept {
  c.read_claimed = false;
  // stop_serving (or any close) during the drain: the connection serves no more, and sending
  // the driver to read would leave accept_head refusing every head.
  if (c.closed) return DrainDone::None;
  // With part of the body unread, the next bytes would be taken for a request head.
  if (!complete) return DrainDone::Close;
  c.body_complete = true;
  return DrainDone::Ready;
}

void end_message(ServerConn& c) noexcept {
  c.response_done = true;
  c.body_complete = true;
}

// Order matters: bytes already buffered are parsed even after a shutdown request, but no new wait
// for input begins then. Only the two waiting results set idle_read_parked, which request_shutdown
// reports. The head clock starts with the wait, so the timeout covers idle time as well.
NextCode next_read_step(ServerConn& c, const ReadInputs& in, MonoInstant now) noexcept {
  if (in.codec_has_bytes) {
    start_head_clock(c, now);
    return NextCode::ReadParse;
  }
  if (c.shutdown_requested) return NextCode::ReadShutdown;
  if (in.slot_present) {
    c.idle_read_parked = true;
    start_head_clock(c, now);
    return NextCode::ReadWatcher;
  }
  if (in.transport_present) {
    c.idle_read_parked = true;
    start_head_clock(c, now);
    return NextCode::ReadTransport;
  }
  return NextCode::ReadEof;
}

// Resets only what belongs to one message; reusable, closed and shutdown_requested describe the
// connection and carry over. With next_seq at 7, the message gets 7 and the next one 8.
uint64_t accept_request(ServerConn& c, const RequestFlags& head, bool body_complete) noexcept {
  c.head_read_started.reset();
  c.current_seq = c.next_seq++;
  c.expect_continue = head.expect_continue;
  c.http10 = head.http10;
  c.request_keep_alive = head.keep_alive;
  c.is_upgrade = head.is_upgrade;
  c.is_connect = head.is_connect;
  c.may_switch = head.is_upgrade || head.is_connect;
  c.responded = false;
  c.head_pending = false;
  c.response_done = false;
  c.read_claimed = false;
  c.continue_claimed = false;
  c.peer_closed = false;
  c.head_negotiated = false;
  c.is_switch = false;
  c.reuse = false;
  c.want_watcher = false;
  c.body_complete = body_complete;
  return c.current_seq;
}

// With a timeout of 5, 3 seconds elapsed gives Pending with 2 left, and exactly 5 gives Expired.
// The connection itself is not changed.
Overdue head_read_overdue(const ServerConn& c, double timeout, MonoInstant now) noexcept {
  if (c.closed || !c.head_read_started) return Overdue{};
  double elapsed = seconds_between(*c.head_read_started, now);
  // Written so that a timeout that is not a number expires at once.
  if (elapsed < timeout) return Overdue{Overdue::Kind::Pending, timeout - elapsed};
  return Overdue{Overdue::Kind::Expired, 0};
}

bool unpark_idle_read(ServerConn& c) noexcept {
  c.idle_read_parked = false;
  return c.closed;
}

void stop_serving(ServerConn& c) noexcept {
  c.closed = true;
  c.reusable = false;
}

void mark_unusable(ServerConn& c) noexcept { c.reusable = false; }

// Does not close: a response under way can still finish, but with reusable false finish_response
// answers Close unless the response is a switch.
bool request_shutdown(ServerConn& c) noexcept {
  c.reusable = false;
  c.shutdown_requested = true;
  return c.idle_read_parked;
}

// ---- the request body ---------------------------------------------------------------------

bool try_send_continue(ServerConn& c, uint64_t seq) noexcept {
  if (!c.is_current(seq) || !c.expect_continue || c.continue_claimed || c.responded || c.http10)
    return false;
  c.continue_claimed = true;
  return true;
}

bool begin_body_read(ServerConn& c, uint64_t seq) noexcept {
  if (!c.is_current(seq) || c.body_complete || c.read_claimed) return false;
  c.read_claimed = true;
  return true;
}

// A late call from an earlier message must not release the claim held by the current one.
void end_body_read(ServerConn& c, uint64_t seq, bool complete) noexcept {
  if (!c.is_current(seq)) return;
  c.read_claimed = false;
  if (complete) c.body_complete = true;
}

// ---- the peer going away ------------------------------------------------------------------

std::optional<bool> peer_closed_now(const ServerConn& c, uint64_t seq) noexcept {
  if (!c.is_current(seq)) return false;
  if (c.response_done) return c.peer_closed;
  // No value means the response is still open, so the peer may yet close.
  return std::nullopt;
}

bool peer_closed_flag(const ServerConn& c, uint64_t seq) noexcept {
  return c.is_current(seq) && c.peer_closed;
}

// True only for the first end of input seen while the response is open. From then on
// claim_response gives PeerClosed instead of Encode.
bool watcher_read_returned(ServerConn& c, bool input_ended) noexcept {
  if (!input_ended || c.response_done || c.peer_closed) return false;
  c.reusable = false;
  c.peer_closed = true;
  return true;
}

bool close_window(ServerConn& c, uint64_t seq) noexcept {
  if (!c.is_current(seq) || c.response_done) return false;
  c.response_done = true;
  return true;
}

// ---- the watcher --------------------------------------------------------------------------

void note_watcher_request(ServerConn& c, bool want, bool head_negotiated) noexcept {
  if (head_negotiated) c.head_negotiated = true;
  if (want) c.want_watcher = true;
}

// An unfinished body rules the watcher out, since its read could take body bytes. A request that
// may switch protocols waits until the response head is known not to switch, because a read in
// flight cannot be handed over.
bool arm_allowed(const ServerConn& c, bool transport_present, bool slot_present) noexcept {
  return c.want_watcher && !c.half_close && !c.closed && transport_present && !slot_present &&
         c.body_complete && !c.response_done &&
         (!c.may_switch || (c.head_negotiated && !c.is_switch));
}

// ---- the response -------------------------------------------------------------------------

Claim claim_response(ServerConn& c, uint64_t seq) noexcept {
  // After a claimed 100 Continue, the first call returns Continue, the second Encode and the third
  // Already; without one, the first returns Encode and the second Already.
  if (!c.is_current(seq)) return Claim::Stale;
  if (c.head_pending) {
    c.head_pending = false;
  } else {
    if (c.responded) return Claim::Already;
    c.responded = true;
    if (c.continue_claimed) {
      // The claim stands; the head is encoded by the next call, once the 100 Continue is out.
      c.head_pending = true;
      return Claim::Continue;
    }
  }
  if (c.peer_closed) return Claim::PeerClosed;
  return Claim::Encode;
}

bool is_switch_response(const ServerConn& c, uint16_t status) noexcept {
  return (status == 101 && c.is_upgrade) || (c.is_connect && status >= 200 && status <= 299);
}

bool response_keep_alive(const ServerConn& c) noexcept {
  return c.keep_alive && c.request_keep_alive && !c.shutdown_requested && c.reusable && !c.closed;
}

void record_response_head(ServerConn& c, bool reuse, bool is_switch, bool want) noexcept {
  c.reuse = reuse;
  c.is_switch = is_switch;
  c.head_negotiated = true;
  if (want) c.want_watcher = true;
}

Finish finish_response(ServerConn& c, uint64_t seq) noexcept {
  if (!c.is_current(seq)) return Finish::Stale;
  c.response_done = true;
  if (c.is_switch) return Finish::Switch;
  // Can only turn reusable off: once a shutdown or a lost peer has cleared it, a reuse of true
  // does not bring it back.
  c.reusable = c.reusable && c.reuse;
  return c.reusable ? Finish::Keep : Finish::Close;
}

void fail_response(ServerConn& c, uint64_t seq) noexcept {
  if (c.is_current(seq)) c.response_done = true;
}

ReqCode detach(ServerConn& c, uint64_t seq, bool slot_armed) noexcept {
  if (!c.is_current(seq)) return ReqCode::Stale;
  if (c.responded) return ReqCode::Already;
  // A read in flight can neither be handed over nor cancelled without losing bytes.
  if (slot_armed) return ReqCode::Parked;
  // Set only after every refusal, so a Parked result leaves the state untouched and the call can
  // be repeated. Afterwards claim_response answers Already and arm_allowed refuses the watcher.
  c.responded = true;
  c.response_done = true;
  return ReqCode::Ok;
}

}  // namespace corvale::h1
