/*
 * Moves a single HTTP/2 stream through its life cycle and answers what may still be sent or
 * received on it. Transitions check `kind_` and, where it matters, the `Peer` value of a half.
 * Nearly all then assign a freshly built state, so fields the new kind doesn't use fall back to
 * their defaults. `ensure_recv_open` turns a closed state into either a plain end or an error, and
 * `stream_stop` builds on it to get the reason and connection flag. The text helpers at the end
 * serve the debug forms of both errors and states.
 */
#include "engine/http2/stream_state.h"

#include <cstdio>

#include "engine/base/invariant.h"

namespace corvale::h2 {

namespace {

// Indexed directly by error code, so the order is fixed: entry 0 is NO_ERROR, entry 8 is CANCEL,
// entry 13 is HTTP_1_1_REQUIRED. `append_reason_name` takes its bound from the array's size, so a
// new entry may only go at the end.
constexpr std::string_view kReasonNames[] = {
    "NO_ERROR",           "PROTOCOL_ERROR",      "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR",
    "SETTINGS_TIMEOUT",   "STREAM_CLOSED",       "FRAME_SIZE_ERROR",    "REFUSED_STREAM",
    "CANCEL",             "COMPRESSION_ERROR",   "CONNECT_ERROR",       "ENHANCE_YOUR_CALM",
    "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
};

constexpr char kHex[] = "0123456789abcdef";

// Collects digits lowest first, then emits them in reverse. Eight slots hold any 32-bit value, and
// the do-while makes 0 come out as "0" rather than as nothing. For 0x1b the buffer gets 'b' then
// '1', and the output is "1b".
void append_hex(String& out, uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

void append_peer(String& out, Peer p) {
  out += p == Peer::Streaming ? "Streaming" : "AwaitingHeaders";
}

std::string_view initiator_text(Initiator i) {
  switch (i) {
    case Initiator::User:
      return "User";
    case Initiator::Library:
      return "Library";
    case Initiator::Remote:
      return "Remote";
  }
  CV_UNREACHABLE("a known initiator");
}

}  // namespace

// ---- StreamError ------------------------------------------------------------------------------

StreamError StreamError::broken_pipe() noexcept {
  StreamError e;
  e.kind = Kind::Io;
  e.io_kind = IoKind::BrokenPipe;
  // The state keeps only this pointer, not a copy of the text. That works because the view covers
  // a string literal, which lives for the whole program and ends in a NUL, as the later
  // conversions from `const char*` require.
  e.io_message = kBrokenPipeMessage.data();
  return e;
}

// Only the fields that belong to `kind` are read. A GOAWAY gets empty `Bytes` because no debug
// data is stored here, and a null I/O message becomes `nullopt` rather than an empty text.
ProtoError StreamError::to_proto() const noexcept {
  switch (kind) {
    case Kind::Reset:
      return ProtoError::reset(stream_id, reason, initiator);
    case Kind::GoAway:
      return ProtoError::go_away(Bytes(), reason, initiator);
    case Kind::Io:
      return ProtoError::io(io_kind, io_message ? std::optional<std::string_view>(io_message)
                                                : std::nullopt);
  }
  CV_UNREACHABLE("a known stream error kind");
}

void StreamError::append_text(String& out) const noexcept {
  switch (kind) {
    case Kind::Reset: {
      // A 32-bit id has at most ten decimal digits, so the digits and the terminating NUL fit with
      // room to spare.
      char buf[24];
      std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(stream_id));
      out += "Reset(StreamId(";
      out += buf;
      out += "), ";
      append_reason_name(out, reason);
      out += ", ";
      out += initiator_text(initiator);
      out += ')';
      return;
    }
    case Kind::GoAway:
      // Stream states hold GOAWAY errors without debug data.
      out += "GoAway(b\"\", ";
      append_reason_name(out, reason);
      out += ", ";
      out += initiator_text(initiator);
      out += ')';
      return;
    case Kind::Io:
      out += "Io(";
      out += io_kind_name(io_kind);
      out += ", ";
      // Null and empty messages stay distinct in the text: null prints `None`, an empty one prints
      // `Some("")`.
      if (io_message) {
        out += "Some(";
        append_debug_str(out, io_message);
        out += ')';
      } else {
        out += "None";
      }
      out += ')';
      return;
  }
  CV_UNREACHABLE("a known stream error kind");
}

// Compares only the fields that have a meaning for the shared kind, so a differing `stream_id`
// doesn't make two GOAWAY errors unequal.
bool operator==(const StreamError& a, const StreamError& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case StreamError::Kind::Reset:
      return a.stream_id == b.stream_id && a.reason == b.reason && a.initiator == b.initiator;
    case StreamError::Kind::GoAway:
      return a.reason == b.reason && a.initiator == b.initiator;
    case StreamError::Kind::Io:
      // Messages are compared by content, not by address. Null is replaced by "" because a
      // `string_view` can't be built from a null pointer; the last condition then keeps a null
      // message unequal to an empty one.
      return a.io_kind == b.io_kind &&
             std::string_view(a.io_message ? a.io_message : "") ==
                 std::string_view(b.io_message ? b.io_message : "") &&
             (a.io_message == nullptr) == (b.io_message == nullptr);
  }
  return false;
}

// ---- reading the state ------------------------------------------------------------------------

Peer StreamState::local() const noexcept {
  // In other kinds `local_` holds a leftover default, not information about the stream, so callers
  // must check the kind before asking.
  CV_ASSERT(kind_ == Kind::Open || kind_ == Kind::HalfClosedRemote, "a state with a local half");
  return local_;
}

Peer StreamState::remote() const noexcept {
  CV_ASSERT(kind_ == Kind::Open || kind_ == Kind::HalfClosedLocal, "a state with a remote half");
  return remote_;
}

CauseKind StreamState::cause() const noexcept {
  CV_ASSERT(kind_ == Kind::Closed, "a closed state");
  return cause_;
}

// The pointer refers to storage inside this state, so the next transition can overwrite what it
// points at; copy the error if it must outlive that. A scheduled reset gives null, since only its
// reason is filled in; read that through `scheduled_reset`.
const StreamError* StreamState::error() const noexcept {
  if (kind_ == Kind::Closed &&
      (cause_ == CauseKind::Error || cause_ == CauseKind::ErrorAfterEndStream))
    return &error_;
  return nullptr;
}

std::optional<uint32_t> StreamState::scheduled_reset() const noexcept {
  if (is_scheduled_reset()) return error_.reason;
  return std::nullopt;
}

// ---- transitions ------------------------------------------------------------------------------

bool StreamState::send_open(bool eos) noexcept {
  switch (kind_) {
    case Kind::Idle:
      *this = eos ? half_closed_local(Peer::AwaitingHeaders)
                  : open(Peer::Streaming, Peer::AwaitingHeaders);
      return true;
    case Kind::Open:
      // An open stream whose local half still awaits headers is one the peer opened, and this is
      // the answering head. Once the local half is streaming, a further call is refused.
      if (local_ != Peer::AwaitingHeaders) return false;
      *this = eos ? half_closed_local(remote_) : open(Peer::Streaming, remote_);
      return true;
    case Kind::HalfClosedRemote:
      if (local_ != Peer::AwaitingHeaders) return false;
      // With its local half still awaiting headers, HalfClosedRemote behaves like ReservedLocal:
      // the peer sends nothing more, so `eos` ends the stream completely and otherwise only the
      // local half streams.
      [[fallthrough]];
    case Kind::ReservedLocal:
      *this = eos ? closed_end_stream() : half_closed_remote(Peer::Streaming);
      return true;
    default:
      return false;
  }
}

// `eos` is tested before `informational` in each case. A 1xx head without `eos` leaves the remote
// half awaiting headers, so the final head is still accepted. For example, from Open(Streaming,
// AwaitingHeaders) a 103 head changes nothing, and a following 200 head sets the remote half to
// Streaming; both return `Continued`.
RecvOpen StreamState::recv_open(bool eos, bool informational) noexcept {
  switch (kind_) {
    case Kind::Idle:
      if (eos)
        *this = half_closed_remote(Peer::AwaitingHeaders);
      else if (informational)
        *this = open(Peer::AwaitingHeaders, Peer::AwaitingHeaders);
      else
        *this = open(Peer::AwaitingHeaders, Peer::Streaming);
      return RecvOpen::Opened;
    // A 1xx head leaves the state at ReservedRemote and still returns `Opened`, so the final head
    // that follows returns `Opened` as well.
    case Kind::ReservedRemote:
      if (eos)
        *this = closed_end_stream();
      else if (!informational)
        *this = half_closed_local(Peer::Streaming);
      return RecvOpen::Opened;
    case Kind::Open:
      // A remote half that is already streaming has had its final head, so another header block is
      // refused here.
      if (remote_ != Peer::AwaitingHeaders) return RecvOpen::Refused;
      if (eos)
        *this = half_closed_remote(local_);
      else if (!informational)
        remote_ = Peer::Streaming;
      return RecvOpen::Continued;
    case Kind::HalfClosedLocal:
      if (remote_ != Peer::AwaitingHeaders) return RecvOpen::Refused;
      if (eos)
        *this = closed_end_stream();
      else if (!informational)
        remote_ = Peer::Streaming;
      return RecvOpen::Continued;
    default:
      return RecvOpen::Refused;
  }
}

bool StreamState::recv_close() noexcept {
  switch (kind_) {
    // The local half is carried over unchanged. A stream in Open(AwaitingHeaders, Streaming)
    // becomes HalfClosedRemote(AwaitingHeaders), from which `send_open` can still send the
    // response head.
    case Kind::Open:
      *this = half_closed_remote(local_);
      return true;
    case Kind::HalfClosedLocal:
      *this = closed_end_stream();
      return true;
    default:
      return false;
  }
}

bool StreamState::send_close() noexcept {
  // Passing this test leaves only Open and HalfClosedRemote as possible kinds. The choice below
  // relies on that: if the kind isn't Open, the peer has already ended its side and the stream is
  // fully closed.
  if (!is_send_streaming()) return false;
  *this = kind_ == Kind::Open ? half_closed_local(remote_) : closed_end_stream();
  return true;
}

void StreamState::recv_eof() noexcept {
  // A stream that is already closed keeps its first cause, so the end of the connection doesn't
  // hide an earlier reset or a normal end.
  if (kind_ != Kind::Closed) *this = closed_error(StreamError::broken_pipe());
}

void StreamState::recv_reset(uint32_t sid, uint32_t reason, bool queued) noexcept {
  CV_ASSERT(sid <= kMaxStreamId, "a 31-bit stream id");
  if (kind_ == Kind::Closed && !queued) return;
  // The choice of cause below reads the old state before the assignment replaces it. From
  // HalfClosedRemote, a reset with code 8 on stream 5 gives ErrorAfterEndStream, and
  // `ensure_recv_open` then reports no failure. From Open the same frame gives Error, and the
  // check fails with that reset.
  StreamError e = StreamError::reset(sid, reason, Initiator::Remote);
  *this = is_recv_end_stream() ? closed_error_after_end_stream(e) : closed_error(e);
}

// Unlike `set_scheduled_reset`, this overwrites a Closed state too. A scheduled reset thereby
// becomes a held Reset error carrying the stream id and initiator, and `is_scheduled_reset` turns
// false.
void StreamState::set_reset(uint32_t sid, uint32_t reason, Initiator initiator) noexcept {
  CV_ASSERT(sid <= kMaxStreamId, "a 31-bit stream id");
  *this = closed_error(StreamError::reset(sid, reason, initiator));
}

bool StreamState::set_scheduled_reset(uint32_t reason) noexcept {
  // An existing closing cause wins over a scheduled one. Only the reason is stored, so whoever
  // applies the reset later must supply the stream id again.
  if (kind_ == Kind::Closed) return false;
  *this = closed_scheduled_reset(reason);
  return true;
}

bool StreamState::reserve_local() noexcept {
  if (kind_ != Kind::Idle) return false;
  *this = reserved_local();
  return true;
}

bool StreamState::reserve_remote() noexcept {
  if (kind_ != Kind::Idle) return false;
  *this = reserved_remote();
  return true;
}

RecvCheck StreamState::ensure_recv_open() const noexcept {
  // Both flags start false, which already means "ended without an error"; the cases that return
  // `r` untouched rely on it.
  RecvCheck r;
  switch (kind_) {
    case Kind::Idle:
    case Kind::ReservedRemote:
    case Kind::Open:
    case Kind::HalfClosedLocal:
      r.open = true;
      return r;
    case Kind::ReservedLocal:
    case Kind::HalfClosedRemote:
      return r;
    case Kind::Closed:
      switch (cause_) {
        case CauseKind::EndStream:
        case CauseKind::ErrorAfterEndStream:
          return r;
        case CauseKind::Error:
          r.failed = true;
          r.error = error_;
          return r;
        case CauseKind::ScheduledLibraryReset:
          r.failed = true;
          // The error is built anew because a scheduled reset fills in only `error_.reason`.
          // Returning `error_` itself would read as a Reset of stream 0, its default kind and id.
          r.error = StreamError::library_go_away(error_.reason);
          return r;
      }
  }
  CV_UNREACHABLE("a known stream state");
}

// ---- predicates -------------------------------------------------------------------------------

bool StreamState::is_scheduled_reset() const noexcept {
  return kind_ == Kind::Closed && cause_ == CauseKind::ScheduledLibraryReset;
}

// Covers more than RST_STREAM: a held GOAWAY or I/O error counts too, as does a reset that is only
// scheduled.
bool StreamState::is_reset() const noexcept {
  return kind_ == Kind::Closed && cause_ != CauseKind::EndStream;
}

bool StreamState::is_local_error() const noexcept {
  if (kind_ != Kind::Closed || cause_ == CauseKind::EndStream) return false;
  if (cause_ == CauseKind::ScheduledLibraryReset) return true;
  // The kind is tested first because `initiator` has no meaning for an I/O error. For Reset and
  // GOAWAY, both User and Library count as local.
  return error_.kind == StreamError::Kind::Io || error_.initiator != Initiator::Remote;
}

bool StreamState::is_remote_reset() const noexcept {
  // `error()` is null for open streams, normal ends and scheduled resets, so the null test covers
  // all of those. A GOAWAY from the peer isn't counted.
  const StreamError* e = error();
  return e && e->kind == StreamError::Kind::Reset && e->initiator == Initiator::Remote;
}

bool StreamState::is_send_streaming() const noexcept {
  return (kind_ == Kind::Open || kind_ == Kind::HalfClosedRemote) && local_ == Peer::Streaming;
}

bool StreamState::is_send_closed() const noexcept {
  // Not the opposite of `is_send_streaming`: Idle, ReservedLocal and an open half still awaiting
  // headers give false for both.
  return kind_ == Kind::Closed || kind_ == Kind::HalfClosedLocal || kind_ == Kind::ReservedRemote;
}

bool StreamState::is_recv_headers() const noexcept {
  switch (kind_) {
    case Kind::Idle:
    case Kind::ReservedRemote:
      return true;
    case Kind::Open:
    case Kind::HalfClosedLocal:
      return remote_ == Peer::AwaitingHeaders;
    default:
      return false;
  }
}

bool StreamState::is_recv_streaming() const noexcept {
  return (kind_ == Kind::Open || kind_ == Kind::HalfClosedLocal) && remote_ == Peer::Streaming;
}

bool StreamState::is_recv_end_stream() const noexcept {
  if (kind_ == Kind::HalfClosedRemote) return true;
  // Closed(Error) is left out, because there the error took the place of the peer's normal end.
  return kind_ == Kind::Closed &&
         (cause_ == CauseKind::EndStream || cause_ == CauseKind::ErrorAfterEndStream);
}

// ---- text form --------------------------------------------------------------------------------

void StreamState::append_text(String& out) const noexcept {
  switch (kind_) {
    case Kind::Idle:
      out += "Idle";
      return;
    case Kind::ReservedLocal:
      out += "ReservedLocal";
      return;
    case Kind::ReservedRemote:
      out += "ReservedRemote";
      return;
    case Kind::Open:
      out += "Open { local: ";
      append_peer(out, local_);
      out += ", remote: ";
      append_peer(out, remote_);
      out += " }";
      return;
    case Kind::HalfClosedLocal:
      out += "HalfClosedLocal(";
      append_peer(out, remote_);
      out += ')';
      return;
    case Kind::HalfClosedRemote:
      out += "HalfClosedRemote(";
      append_peer(out, local_);
      out += ')';
      return;
    case Kind::Closed:
      out += "Closed(";
      switch (cause_) {
        case CauseKind::EndStream:
          out += "EndStream";
          break;
        case CauseKind::Error:
          out += "Error(";
          error_.append_text(out);
          out += ')';
          break;
        case CauseKind::ErrorAfterEndStream:
          out += "ErrorAfterEndStream(";
          error_.append_text(out);
          out += ')';
          break;
        case CauseKind::ScheduledLibraryReset:
          out += "ScheduledLibraryReset(";
          // Prints the reason alone, as in `Closed(ScheduledLibraryReset(CANCEL))`, because the
          // rest of `error_` isn't set for this cause.
          append_reason_name(out, error_.reason);
          out += ')';
          break;
      }
      out += ')';
      return;
  }
  CV_UNREACHABLE("a known stream state");
}

String StreamState::text() const noexcept {
  String s;
  append_text(s);
  return s;
}

// Only fields the shared kind and cause use are compared. Two scheduled resets are equal when
// their reasons match, and kinds without any payload are equal as soon as the kinds are.
bool operator==(const StreamState& a, const StreamState& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case StreamState::Kind::Open:
      return a.local_ == b.local_ && a.remote_ == b.remote_;
    case StreamState::Kind::HalfClosedLocal:
      return a.remote_ == b.remote_;
    case StreamState::Kind::HalfClosedRemote:
      return a.local_ == b.local_;
    case StreamState::Kind::Closed:
      if (a.cause_ != b.cause_) return false;
      if (a.cause_ == CauseKind::EndStream) return true;
      if (a.cause_ == CauseKind::ScheduledLibraryReset) return a.error_.reason == b.error_.reason;
      return a.error_ == b.error_;
    default:
      return true;
  }
}

// ---- stops ------------------------------------------------------------------------------------

Stop stream_stop(const StreamState& state) noexcept {
  RecvCheck check = state.ensure_recv_open();
  Stop s;
  // Reached for Closed(Error) and for a scheduled reset, which `ensure_recv_open` presents as a
  // GOAWAY. A reset scheduled with code 8 therefore gives reason 8 with `conn` true, while a held
  // Reset with code 8 gives reason 8 with `conn` false.
  if (check.failed) {
    switch (check.error.kind) {
      case StreamError::Kind::Reset:
        s.reason = check.error.reason;
        return s;
      case StreamError::Kind::GoAway:
        s.reason = check.error.reason;
        s.conn = true;
        return s;
      case StreamError::Kind::Io:
        s.conn = true;
        return s;
    }
  }
  // `ensure_recv_open` reports this cause as a plain end, so the error has to be fetched from the
  // state itself. `error()` can't be null here, since the cause was just checked.
  if (state.is_closed() && state.cause() == CauseKind::ErrorAfterEndStream) {
    const StreamError* e = state.error();
    if (e->kind == StreamError::Kind::Io)
      s.conn = true;
    else
      s.reason = e->reason;
  }
  return s;
}

// ---- initiators and text helpers --------------------------------------------------------------

std::optional<Initiator> parse_initiator(std::string_view text) noexcept {
  if (text == "user") return Initiator::User;
  if (text == "library") return Initiator::Library;
  if (text == "remote") return Initiator::Remote;
  return std::nullopt;
}

String initiator_error_text(std::string_view text) noexcept {
  String s("initiator must be 'user' | 'library' | 'remote', got ");
  append_debug_str(s, text);
  return s;
}

void append_debug_str(String& out, std::string_view text) noexcept {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain `char` may be signed; without the cast, bytes from 0x80 up could turn negative and
    // pass the `< 0x20` test as control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t':
        out += "\\t";
        // Inside the switch, `continue` moves on to the next byte of the loop, skipping the
        // generic escape below.
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    uint32_t cp = c;
    if (c < 0x20 || c == 0x7f) {
      // ASCII control characters.
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters, U+0080 to U+009F, two bytes in UTF-8.
      cp = static_cast<unsigned char>(text[++i]);
    } else {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u{";
    append_hex(out, cp);
    out += '}';
  }
  out += '"';
}

void append_reason_name(String& out, uint32_t reason) noexcept {
  // Unknown codes are legal input and keep their number: 13 gives HTTP_1_1_REQUIRED, 14 gives
  // `Reason(e)` and 255 gives `Reason(ff)`, in hex without a prefix.
  if (reason < std::size(kReasonNames)) {
    out += kReasonNames[reason];
    return;
  }
  out += "Reason(";
  append_hex(out, reason);
  out += ')';
}

}  // namespace corvale::h2
