// The flags and decisions of one HTTP/1 server connection, without its Python objects.
//
// Theory of operation. A server connection alternates between reading a request head and
// serving that request. The driver asks at every step what to do next, and each question is one
// transition: the binding layer takes its state lock once, calls the decision below, acts on the
// Python objects the verdict names (the transport to close or hand over, the body decoder, the
// watcher slot) and answers the driver. The decisions here own every flag; the binding layer
// owns the objects.
//
// A connection is in one of these phases, derived from the flags:
//   idle (no request yet)  current_seq 0, response_done, body_complete
//   head read              idle_read_parked while a read is parked; the head clock runs
//   request in flight      after a head was accepted: not responded, not response_done
//   response streaming     responded, head_negotiated, not response_done
//   between requests       response_done; the body may still be unread (then it is drained)
//   closed                 closed, not reusable                        (final)
//   handed over            closed, upgraded: the transport went to another protocol (final)
//
// Requests are numbered from 1; every call about a request names its number (`seq`) and a
// number that is not the current one (0 included) is stale: the call is answered with a code or
// false and changes nothing. Closing is always the same three steps in one transition: set
// `closed`, clear `reusable`, take the transport (unless it was handed over already) so that
// exactly one caller gets it to close. `reusable`, once false, never becomes true again.
//
// Two driver tasks are coordinated: the watcher, which reads from the transport while a
// response is written (so that a client closing its side is noticed at once and early bytes of
// the next request are kept), and the head-read watchdog, which polls the head clock.
#pragma once

#include <cstdint>
#include <optional>

namespace corvale::h1 {

// begin_read and drain_done answer with one of these; H1_NEXT_* and H1_READ_* share one number
// space so that the driver tests a code against both groups.
enum class NextCode : uint8_t {
  None = 0,           // serve no more requests on this connection
  Raise = 1,          // the response is not finished: asking for the next head is a caller error
  Close = 2,          // closed in this step: close the transport that comes with the code
  Drain = 3,          // the previous body was not read to its end: drain it, then drain_done
  ReadParse = 4,      // the codec already holds bytes of the next head: parse them first
  ReadShutdown = 5,   // a graceful shutdown was requested: stop serving
  ReadWatcher = 6,    // the watcher's read is the next head read: wait for its event
  ReadTransport = 7,  // read the next head from the transport
  ReadEof = 8,        // no transport is left
};

// The codes of respond_head and detach.
enum class ReqCode : uint8_t {
  Ok = 0,
  Already = 1,     // the request was already answered
  Stale = 2,       // `seq` is not the current request
  Parked = 3,      // the watcher's read is in flight: the connection cannot be taken over now
  PeerClosed = 4,  // the client closed its side while the request was in flight
  Continue = 5,    // claimed, but a 100 Continue is being written: wait, then call again
};

// A point on the monotonic clock (CLOCK_MONOTONIC), in nanoseconds.
struct MonoInstant {
  int64_t ns = 0;
};

// The current monotonic time.
MonoInstant mono_now() noexcept;
// Seconds from `start` to `now` as whole seconds plus nanoseconds / 1e9; 0 when `start` is
// later than `now`.
double seconds_between(MonoInstant start, MonoInstant now) noexcept;

// What the connection copies from an accepted request head.
struct RequestFlags {
  bool expect_continue = false;
  bool http10 = false;
  bool keep_alive = false;
  bool is_upgrade = false;
  bool is_connect = false;
};

struct ServerConn {
  // Connection.
  uint64_t next_seq = 1;
  bool closed = false;
  bool reusable = true;
  bool upgraded = false;
  bool half_close = false;  // option: the watcher is never armed
  bool keep_alive = true;   // option: keep-alive offered to clients
  bool shutdown_requested = false;
  bool idle_read_parked = false;
  std::optional<MonoInstant> head_read_started;

  // The current request (reset by accept_request).
  uint64_t current_seq = 0;
  bool expect_continue = false;
  bool http10 = false;
  bool request_keep_alive = false;
  bool is_upgrade = false;
  bool is_connect = false;
  bool may_switch = false;  // is_upgrade or is_connect: the response may switch protocols
  bool responded = false;
  bool head_pending = false;  // a claim got Continue; its head is still to be encoded
  bool response_done = true;
  bool body_complete = true;
  bool read_claimed = false;
  bool continue_claimed = false;
  bool peer_closed = false;
  bool head_negotiated = false;
  bool is_switch = false;
  bool reuse = false;
  bool want_watcher = false;

  // `seq` names the current request (0 never does).
  bool is_current(uint64_t seq) const noexcept { return seq != 0 && seq == current_seq; }
};

// ---- closing and handing over -------------------------------------------------------------

// Sets `closed` and clears `reusable`. True when the caller must take the transport (it was not
// handed over).
bool close_connection(ServerConn& c) noexcept;
// The transport goes to another protocol: sets `upgraded` and `closed`, clears `reusable`. The
// caller takes the transport.
void hand_over(ServerConn& c) noexcept;

// ---- reading the next head ----------------------------------------------------------------

// begin_read, first match wins: None (closed or not reusable), Ready (no request yet, or the
// previous body is complete: run the ready path), Raise (the response is not done), Drain
// (`read_claimed` is set by this call), Close (a body reader still owns the read: the caller
// closes).
enum class BeginRead : uint8_t { None, Ready, Raise, Drain, Close };
BeginRead begin_read(ServerConn& c) noexcept;

// drain_done: clears `read_claimed`; None when the connection is closed (nothing is read from a
// closed connection), Ready when the drain completed (`body_complete` set), else Close (the
// caller closes).
enum class DrainDone : uint8_t { None, Ready, Close };
DrainDone drain_done(ServerConn& c, bool complete) noexcept;

// The ready path's flag step, once the decoder's bytes are back in the codec and the codec was
// reset: the message is over (`response_done`, `body_complete`).
void end_message(ServerConn& c) noexcept;

// What next_read_step looks at besides the flags.
struct ReadInputs {
  bool codec_has_bytes = false;
  bool slot_present = false;
  bool transport_present = false;
};

// The read step, first match wins: ReadParse (bytes buffered), ReadShutdown, ReadWatcher (a
// watcher slot is present), ReadTransport, ReadEof. Parse, Watcher and Transport start the head
// clock at `now` unless it already runs; Watcher and Transport park the read.
NextCode next_read_step(ServerConn& c, const ReadInputs& in, MonoInstant now) noexcept;

// A complete head was parsed: stops the head clock, gives the request the next number (its
// return value), copies the head facts and starts the request fields afresh; `body_complete`
// comes from the new decoder.
uint64_t accept_request(ServerConn& c, const RequestFlags& head, bool body_complete) noexcept;

// head_read_overdue: Idle (closed, or no head is being read), Pending with the seconds left, or
// Expired (the clock reached `timeout`, or `timeout` is not a number: the caller closes).
struct Overdue {
  enum class Kind : uint8_t { Idle, Pending, Expired };
  Kind kind = Kind::Idle;
  double remaining = 0;  // Pending only
};
Overdue head_read_overdue(const ServerConn& c, double timeout, MonoInstant now) noexcept;

// Clears `idle_read_parked`; true when the connection was closed while the read was parked.
bool unpark_idle_read(ServerConn& c) noexcept;

// stop_serving: sets `closed` and clears `reusable`; the transport stays (for mark_closed).
void stop_serving(ServerConn& c) noexcept;
// mark_unusable: clears `reusable`.
void mark_unusable(ServerConn& c) noexcept;

// request_shutdown: clears `reusable`, sets `shutdown_requested`. True when a read is parked
// between requests: the caller closes, which is what ends the parked read.
bool request_shutdown(ServerConn& c) noexcept;

// ---- the request body ---------------------------------------------------------------------

// True, and `continue_claimed` set, only for the current request carrying
// `Expect: 100-continue` over HTTP/1.1 that has neither a claimed continue nor a response.
bool try_send_continue(ServerConn& c, uint64_t seq) noexcept;
// True, and `read_claimed` set, only for the current request whose body is neither complete nor
// claimed.
bool begin_body_read(ServerConn& c, uint64_t seq) noexcept;
// For the current request: clears `read_claimed`, sets `body_complete` when `complete`.
void end_body_read(ServerConn& c, uint64_t seq, bool complete) noexcept;

// ---- the peer going away ------------------------------------------------------------------

// Stale: false; the response is done: `peer_closed`; otherwise none (the window is still open).
std::optional<bool> peer_closed_now(const ServerConn& c, uint64_t seq) noexcept;
// `peer_closed` for the current request, else false.
bool peer_closed_flag(const ServerConn& c, uint64_t seq) noexcept;
// The watcher's read returned; `input_ended` when it read end of input. True (and `peer_closed`
// set, `reusable` cleared) only the first time the input ends while the response is in flight.
bool watcher_read_returned(ServerConn& c, bool input_ended) noexcept;
// For the current request with the response still in flight: sets `response_done`, true.
bool close_window(ServerConn& c, uint64_t seq) noexcept;

// ---- the watcher --------------------------------------------------------------------------

// arm_watcher's requests: sets `head_negotiated` and `want_watcher` where the argument is true
// (a false argument clears nothing).
void note_watcher_request(ServerConn& c, bool want, bool head_negotiated) noexcept;
// The flag test of the arm decision: the driver wants the watcher, half-close is off, the
// connection is open with a transport and no slot, the body was read, the response is in flight,
// and the response cannot switch protocols (or is known not to). The byte checks that follow it
// are the caller's.
bool arm_allowed(const ServerConn& c, bool transport_present, bool slot_present) noexcept;

// ---- the response -------------------------------------------------------------------------

// respond_head's claim, steps in order: Stale; a pending head after Continue clears its flag and
// goes on (to the peer check); Already; the claim is taken (`responded`), and Continue (with
// `head_pending` set) when the body reader claimed the 100 Continue; PeerClosed; otherwise Encode.
enum class Claim : uint8_t { Stale, Already, Continue, PeerClosed, Encode };
Claim claim_response(ServerConn& c, uint64_t seq) noexcept;
// The response switches protocols: a 101 to an upgrade request, or a 2xx to CONNECT.
bool is_switch_response(const ServerConn& c, uint16_t status) noexcept;
// The keep-alive the response head may promise: the option is on, the request allows it, no
// shutdown was requested and the connection is still open and reusable (a head must not promise
// what finish_response will not keep).
bool response_keep_alive(const ServerConn& c) noexcept;
// The head was encoded: records `reuse` and `is_switch`, sets `head_negotiated`, and
// `want_watcher` when `want`.
void record_response_head(ServerConn& c, bool reuse, bool is_switch, bool want) noexcept;

// finish_response: Stale; otherwise `response_done` is set and the verdict is Switch (the
// caller hands the transport over), Keep (`reusable` stays) or Close (the caller closes).
enum class Finish : uint8_t { Stale, Switch, Keep, Close };
Finish finish_response(ServerConn& c, uint64_t seq) noexcept;
// fail_response's flag step: `response_done` for the current request. The caller then closes,
// whatever `seq`.
void fail_response(ServerConn& c, uint64_t seq) noexcept;

// detach, first match wins: Stale, Already, Parked (the watcher's read is in flight), Ok with
// `responded` and `response_done` set (the caller gathers the bytes and hands over).
ReqCode detach(ServerConn& c, uint64_t seq, bool slot_armed) noexcept;

}  // namespace corvale::h1
