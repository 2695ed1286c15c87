// The life cycle of one HTTP/2 stream (RFC 9113 section 5.1): which halves are open, whether
// each open half still awaits its header block or streams body data, and, once closed, why.
//
// `StreamState` is a small trivially copyable value (no allocation, no owned payload), so that
// every stream record of a connection can hold one inline. Two refinements over the RFC states:
// an error that arrives after the peer's END_STREAM is kept as its own closing cause
// (`ErrorAfterEndStream`), so that a fully received body still reads as ended, and a reset can
// be scheduled (`ScheduledLibraryReset`) before it is sent.
//
// A refused transition leaves the state unchanged and reports the refusal as a value; which
// error the refusal stands for is fixed per operation (see each one).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/base/io_error.h"
#include "engine/http2/error.h"
#include "engine/http2/stream_id.h"

namespace corvale::h2 {

// One half of an open stream.
enum class Peer : uint8_t { AwaitingHeaders = 0, Streaming = 1 };

// The error a closed stream holds: a compact form of the `ProtoError`s a stream can be closed
// with. A GOAWAY error here never carries debug data, and an I/O error's message is a static
// text (or none): the only ones a stream ever stores are a reset, a GOAWAY with an error code
// alone, and the broken-pipe error of `recv_eof`.
struct StreamError {
  using Kind = ProtoError::Kind;

  Kind kind = Kind::Reset;
  Initiator initiator = Initiator::Library;  // Reset, GoAway
  IoKind io_kind = IoKind::Other;            // Io
  uint32_t stream_id = 0;                    // Reset
  uint32_t reason = 0;                       // Reset, GoAway
  const char* io_message = nullptr;          // Io: static text, or null for none

  static constexpr StreamError reset(uint32_t sid, uint32_t r, Initiator i) noexcept {
    StreamError e;
    e.kind = Kind::Reset;
    e.stream_id = sid;
    e.reason = r;
    e.initiator = i;
    return e;
  }
  // GoAway(empty debug data, r, i).
  static constexpr StreamError go_away(uint32_t r, Initiator i) noexcept {
    StreamError e;
    e.kind = Kind::GoAway;
    e.reason = r;
    e.initiator = i;
    return e;
  }
  // The library GOAWAY error a refused receive transition stands for: GoAway(b"", r, Library).
  static constexpr StreamError library_go_away(uint32_t r) noexcept {
    return go_away(r, Initiator::Library);
  }
  // Io(BrokenPipe, "stream closed because of a broken pipe"): the connection ended under it.
  static StreamError broken_pipe() noexcept;

  // The full protocol error (for raising it or for a connection-level report). Allocates only
  // for an I/O message.
  ProtoError to_proto() const noexcept;

  // Appends the debug text: "Reset(StreamId(1), PROTOCOL_ERROR, Library)",
  // "GoAway(b\"\", CANCEL, Remote)", "Io(BrokenPipe, Some(\"...\"))".
  void append_text(String& out) const noexcept;

  friend bool operator==(const StreamError& a, const StreamError& b) noexcept;
};

// The message of the broken-pipe error that `recv_eof` stores.
inline constexpr std::string_view kBrokenPipeMessage = "stream closed because of a broken pipe";

// Why a closed stream closed.
enum class CauseKind : uint8_t {
  EndStream,              // END_STREAM in both directions
  Error,                  // an error while the receive half was still open
  ErrorAfterEndStream,    // an error after the peer's END_STREAM had been received
  ScheduledLibraryReset,  // a reset this side decided on and has not applied yet
};

// What `recv_open` did.
enum class RecvOpen : uint8_t {
  Opened,     // the HEADERS opened the stream (from Idle or ReservedRemote)
  Continued,  // applied to a stream that was already open (or left it unchanged: 1xx heads)
  Refused,    // not allowed here: library GOAWAY PROTOCOL_ERROR, state unchanged
};

// The result of `ensure_recv_open`: whether the receive half can still deliver, or the error
// the stream holds.
struct RecvCheck {
  bool failed = false;  // `error` is set: the stream holds it (or its scheduled reset)
  bool open = false;    // not failed: true when the receive half can still deliver
  StreamError error;
};

// Why a stream stopped, for writers and body readers (the fields of H2Stopped). Neither set
// means a local cancel.
struct Stop {
  std::optional<uint32_t> reason;  // the RST_STREAM or GOAWAY error code, when there is one
  bool conn = false;               // a connection-level error applies

  friend bool operator==(const Stop&, const Stop&) = default;
};

class StreamState {
 public:
  enum class Kind : uint8_t {
    Idle,
    ReservedLocal,
    ReservedRemote,
    Open,              // local(), remote()
    HalfClosedLocal,   // remote(): this side sent END_STREAM
    HalfClosedRemote,  // local(): the peer sent END_STREAM
    Closed,            // cause(), error() / scheduled_reset()
  };

  // Idle.
  constexpr StreamState() noexcept = default;

  // Direct constructors of every state (the connection's tests and table-driven checks).
  static constexpr StreamState idle() noexcept { return StreamState(); }
  static constexpr StreamState reserved_local() noexcept { return of(Kind::ReservedLocal); }
  static constexpr StreamState reserved_remote() noexcept { return of(Kind::ReservedRemote); }
  static constexpr StreamState open(Peer local, Peer remote) noexcept {
    StreamState s = of(Kind::Open);
    s.local_ = local;
    s.remote_ = remote;
    return s;
  }
  static constexpr StreamState half_closed_local(Peer remote) noexcept {
    StreamState s = of(Kind::HalfClosedLocal);
    s.remote_ = remote;
    return s;
  }
  static constexpr StreamState half_closed_remote(Peer local) noexcept {
    StreamState s = of(Kind::HalfClosedRemote);
    s.local_ = local;
    return s;
  }
  static constexpr StreamState closed_end_stream() noexcept {
    return closed(CauseKind::EndStream);
  }
  static constexpr StreamState closed_error(const StreamError& e) noexcept {
    StreamState s = closed(CauseKind::Error);
    s.error_ = e;
    return s;
  }
  static constexpr StreamState closed_error_after_end_stream(const StreamError& e) noexcept {
    StreamState s = closed(CauseKind::ErrorAfterEndStream);
    s.error_ = e;
    return s;
  }
  static constexpr StreamState closed_scheduled_reset(uint32_t reason) noexcept {
    StreamState s = closed(CauseKind::ScheduledLibraryReset);
    s.error_.reason = reason;
    return s;
  }

  // ---- reading the state ----
  Kind kind() const noexcept { return kind_; }
  // The local half: Open and HalfClosedRemote only.
  Peer local() const noexcept;
  // The remote half: Open and HalfClosedLocal only.
  Peer remote() const noexcept;
  // Closed only.
  CauseKind cause() const noexcept;
  // The held error: Closed(Error) and Closed(ErrorAfterEndStream); null otherwise.
  const StreamError* error() const noexcept;
  // The reason of Closed(ScheduledLibraryReset); none in every other state.
  std::optional<uint32_t> scheduled_reset() const noexcept;

  // ---- transitions ----

  // Sending a HEADERS frame. False when not allowed (H2UserError unexpected_frame_type), the
  // state unchanged.
  [[nodiscard]] bool send_open(bool eos) noexcept;
  // Receiving a HEADERS frame; `informational` for a 1xx response head (eos takes precedence).
  [[nodiscard]] RecvOpen recv_open(bool eos, bool informational) noexcept;
  // END_STREAM received on a DATA frame. False when not allowed (library GOAWAY
  // PROTOCOL_ERROR), the state unchanged.
  [[nodiscard]] bool recv_close() noexcept;
  // END_STREAM queued. Applied only when the send half is streaming (the test and the change
  // in one step); true when it changed the state, false (unchanged) in every other state.
  bool send_close() noexcept;
  // The connection ended: any state not Closed becomes Closed(Error(broken pipe)).
  void recv_eof() noexcept;
  // A RST_STREAM arrived; `queued`: frames of the stream still wait to be sent. A Closed state
  // with nothing queued stays; otherwise Closed(ErrorAfterEndStream(reset)) when the peer's
  // END_STREAM had been received (HalfClosedRemote, Closed(EndStream),
  // Closed(ErrorAfterEndStream)), Closed(Error(reset)) from every other state.
  // Requires sid <= kMaxStreamId.
  void recv_reset(uint32_t sid, uint32_t reason, bool queued) noexcept;
  // A reset applied locally: Closed(Error(Reset(sid, reason, initiator))) from any state.
  // Requires sid <= kMaxStreamId.
  void set_reset(uint32_t sid, uint32_t reason, Initiator initiator) noexcept;
  // Closed(ScheduledLibraryReset(reason)) unless already Closed; true when scheduled.
  bool set_scheduled_reset(uint32_t reason) noexcept;
  // Idle to ReservedLocal; false otherwise (H2UserError unexpected_frame_type).
  [[nodiscard]] bool reserve_local() noexcept;
  // Idle to ReservedRemote; false otherwise (library GOAWAY PROTOCOL_ERROR).
  [[nodiscard]] bool reserve_remote() noexcept;

  // Whether the receive half can still deliver: open for Idle, ReservedRemote, Open and
  // HalfClosedLocal; not open (no error) for ReservedLocal, HalfClosedRemote, Closed(EndStream)
  // and Closed(ErrorAfterEndStream); failed with the held error for Closed(Error(e)), and with
  // the library GOAWAY error of reason r for Closed(ScheduledLibraryReset(r)).
  RecvCheck ensure_recv_open() const noexcept;

  // ---- predicates ----
  bool is_idle() const noexcept { return kind_ == Kind::Idle; }
  bool is_closed() const noexcept { return kind_ == Kind::Closed; }
  bool is_scheduled_reset() const noexcept;
  // Closed by an error or a scheduled reset.
  bool is_reset() const noexcept;
  // Closed by a scheduled reset, an I/O error, or a reset or GOAWAY not initiated by the peer.
  bool is_local_error() const noexcept;
  // Closed by a reset the peer initiated.
  bool is_remote_reset() const noexcept;
  // Open { local: Streaming, .. } or HalfClosedRemote(Streaming).
  bool is_send_streaming() const noexcept;
  // Closed, HalfClosedLocal or ReservedRemote.
  bool is_send_closed() const noexcept;
  // Idle, ReservedRemote, Open { remote: AwaitingHeaders, .. }, HalfClosedLocal(AwaitingHeaders).
  bool is_recv_headers() const noexcept;
  // Open { remote: Streaming, .. } or HalfClosedLocal(Streaming).
  bool is_recv_streaming() const noexcept;
  // HalfClosedRemote, Closed(EndStream) or Closed(ErrorAfterEndStream).
  bool is_recv_end_stream() const noexcept;

  // The debug text ("Idle", "Open { local: Streaming, remote: AwaitingHeaders }",
  // "Closed(Error(Reset(StreamId(1), PROTOCOL_ERROR, Library)))", ...).
  void append_text(String& out) const noexcept;
  String text() const noexcept;

  friend bool operator==(const StreamState& a, const StreamState& b) noexcept;

 private:
  static constexpr StreamState of(Kind k) noexcept {
    StreamState s;
    s.kind_ = k;
    return s;
  }
  static constexpr StreamState closed(CauseKind c) noexcept {
    StreamState s = of(Kind::Closed);
    s.cause_ = c;
    return s;
  }

  Kind kind_ = Kind::Idle;
  Peer local_ = Peer::AwaitingHeaders;
  Peer remote_ = Peer::AwaitingHeaders;
  CauseKind cause_ = CauseKind::EndStream;
  StreamError error_;  // Error, ErrorAfterEndStream; `reason` of ScheduledLibraryReset
};

// Why the stream of `state` stopped, derived from `ensure_recv_open`: a held reset gives its
// reason (conn false); a held GOAWAY or a scheduled reset its reason with conn true; an I/O
// error conn true alone; Closed(ErrorAfterEndStream(e)) the same by e's kind, except that a
// GOAWAY there gives conn false; anything else neither.
Stop stream_stop(const StreamState& state) noexcept;

// "user", "library", "remote" (exactly, case-sensitive); none for any other text.
std::optional<Initiator> parse_initiator(std::string_view text) noexcept;
// The refusal text of a bad initiator: "initiator must be 'user' | 'library' | 'remote', got "
// followed by `text` quoted as a debug string.
String initiator_error_text(std::string_view text) noexcept;

// Appends `text` between double quotes with backslash, double quote and control characters
// escaped (\t \r \n \0 \\ \", other controls as \u{..} in lower-case hex).
void append_debug_str(String& out, std::string_view text) noexcept;
// The name of an error code: "NO_ERROR" ... "HTTP_1_1_REQUIRED" for 0 to 13, else
// "Reason(<lower-case hex>)".
void append_reason_name(String& out, uint32_t reason) noexcept;

}  // namespace corvale::h2
