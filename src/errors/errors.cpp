/*
 * Creates the module's exception types on first use and turns engine error values into pending
 * Python exceptions. Each type has a getter with its own once-cell, and a getter fetches its base
 * through the base's getter, so asking for a leaf type creates its ancestors first. The builders
 * hand PendingError the getter rather than a type object, along with the arguments. The argument
 * order in each builder is what Python code sees in `args`, so it has to agree with the docstring
 * of the type.
 */
#include "src/errors/errors.h"

#include "engine/http2/frame_decoder.h"
#include "engine/http2/outbound_heads.h"
#include "src/py/once.h"

namespace corvale::errors {

using py::ErrArg;
using py::OnceCell;
using py::PendingError;

namespace {

// What `create` needs for one type. The base is a function and not an object because a base type
// may itself not exist until its getter runs.
struct ExcDef {
  const char* name;
  const char* doc;
  PyObject* (*base)();
};

// Gives the built-in root the same function shape as the other bases; PyExc_Exception is read when
// the type is created.
PyObject* exception_base() { return PyExc_Exception; }

// Asking for the base first drives the chain: h1_parse_error leads to h1_error, then
// corvale_error, then Exception. A null base means an ancestor failed with its error set, and that
// error is passed on. The chain has no cycle, so no cell is entered again while it is being
// filled.
PyObject* create(const ExcDef& d) {
  PyObject* base = d.base();
  if (base == nullptr) return nullptr;
  return PyErr_NewExceptionWithDoc(d.name, d.doc, base, nullptr);
}

// Each expansion gets its own cell and definition. The lambda needs no capture because `def` is
// static. `pyname` must be a string literal, since it is joined to the prefix at compile time to
// make the dotted module.Name form that PyErr_NewExceptionWithDoc requires.
#define CORVALE_EXCEPTION(fn, pyname, basefn, docstr)               \
  PyObject* fn() {                                                  \
    static OnceCell cell;                                           \
    static const ExcDef def = {"_corvale." pyname, docstr, basefn}; \
    return cell.get([] { return create(def); });                    \
  }

}  // namespace

// ConnectionClosedError sits directly under CorvaleError, so a handler for H1Error or H2Error
// alone does not catch a transport failure.
CORVALE_EXCEPTION(corvale_error, "CorvaleError", exception_base,
                  "Base class of every error of the module, HTTP/1 and HTTP/2.")
CORVALE_EXCEPTION(connection_closed_error, "ConnectionClosedError", corvale_error,
                  "The transport failed (reset or I/O error) with work still in flight.\n\n"
                  "A transport failure, not a protocol violation (so no GOAWAY is sent) and not "
                  "the HTTP state noticing an end of input. Raised for both protocols; args: "
                  "(message,).")
CORVALE_EXCEPTION(h1_error, "H1Error", corvale_error,
                  "Base class of the HTTP/1 errors, one subclass per kind of engine failure "
                  "(parse, body, incomplete message, unexpected message, user). args: (message,).")
CORVALE_EXCEPTION(h1_parse_error, "H1ParseError", h1_error,
                  "A malformed HTTP/1 message head. args: (kind, message).\n\n"
                  "Raised to the client for a malformed response; on the server side the "
                  "connection answers it itself (400, 414 or 431) and closes.")
CORVALE_EXCEPTION(h1_body_error, "H1BodyError", h1_error,
                  "A body that cannot be decoded: a framing error, or the transport closing "
                  "before the body was complete. args: (io_kind, message); io_kind is "
                  "'unexpected_eof' when the body was cut short, 'invalid_input' or "
                  "'invalid_data' for malformed framing.")
CORVALE_EXCEPTION(h1_incomplete_message_error, "H1IncompleteMessageError", h1_error,
                  "The connection closed while a message was still expected. args: (message,).")
CORVALE_EXCEPTION(h1_unexpected_message_error, "H1UnexpectedMessageError", h1_error,
                  "The peer sent bytes when none were expected (for example on an idle client "
                  "connection). args: (message,).")
CORVALE_EXCEPTION(h1_user_error, "H1UserError", h1_error,
                  "Local misuse detected on the wire path, which then closes the connection. "
                  "args: (kind, message).")
CORVALE_EXCEPTION(h2_error, "H2Error", corvale_error, "Base class of the HTTP/2 protocol errors.")
CORVALE_EXCEPTION(h2_protocol_error_type, "H2ProtocolError", h2_error,
                  "A connection-level HTTP/2 protocol violation (answered with GOAWAY). args: "
                  "(reason, message); reason is the HTTP/2 error code or None.")
CORVALE_EXCEPTION(h2_stream_error, "H2StreamError", h2_error,
                  "A stream-level HTTP/2 protocol violation (answered with RST_STREAM; the "
                  "connection survives). args: (stream_id, reason, initiator); initiator is "
                  "'user', 'library' or 'remote'.")
CORVALE_EXCEPTION(h2_user_error_type, "H2UserError", h2_error,
                  "Local misuse of the HTTP/2 interface. args: (kind, message).")
CORVALE_EXCEPTION(h2_flow_control_error_type, "H2FlowControlError", h2_error,
                  "An HTTP/2 flow-control window overflowed or underflowed. args: (reason,); "
                  "reason is always 3 (FLOW_CONTROL_ERROR).")

#undef CORVALE_EXCEPTION

PendingError h1_error_to_py(const h1::H1EngineError& err) noexcept {
  using h1::H1ErrorKind;
  String message = h1::engine_error_full_message(err);
  ErrArg msg = ErrArg::str(message);
  // There is no default case, so a compiler with switch warnings on can point out an enumerator
  // that has no exception yet.
  switch (err.kind()) {
    case H1ErrorKind::Parse:
      // The parse kind is read only in this case, as the user kind is only in the next; each
      // detail belongs to its own error kind.
      return PendingError::make(h1_parse_error,
                                {ErrArg::str(h1::parse_kind_name(err.parse_kind())), msg});
    case H1ErrorKind::User:
      return PendingError::make(h1_user_error,
                                {ErrArg::str(h1::user_kind_name(err.user_kind())), msg});
    case H1ErrorKind::IncompleteMessage:
      return PendingError::make(h1_incomplete_message_error, {msg});
    case H1ErrorKind::UnexpectedMessage:
      return PendingError::make(h1_unexpected_message_error, {msg});
    case H1ErrorKind::Body:
      return PendingError::make(h1_body_error, {ErrArg::str(h1::body_io_kind(err)), msg});
    // These two leave the H1Error family and carry only the message.
    case H1ErrorKind::Io:
    case H1ErrorKind::Shutdown:
      return PendingError::make(connection_closed_error, {msg});
    // No subclass exists for these kinds, so they are raised as H1Error itself and only the
    // message tells them apart.
    case H1ErrorKind::Canceled:
    case H1ErrorKind::ChannelClosed:
    case H1ErrorKind::HeaderTimeout:
    case H1ErrorKind::BodyWrite:
      return PendingError::make(h1_error, {msg});
  }
  // Each case above returns, so this is reached only if the kind holds a value outside the listed
  // enumerators.
  CV_UNREACHABLE("a known engine error kind");
}

// The initiator is fixed here; a reset that carries its own initiator goes through
// `proto_error_to_py`.
PendingError h2_library_stream_error(uint32_t stream_id, uint32_t reason) noexcept {
  return PendingError::make(h2_stream_error,
                            {ErrArg::u64(stream_id), ErrArg::u64(reason), ErrArg::str("library")});
}

// The test is for presence, not for a nonzero value: a reason of 0 reaches Python as 0, and only
// an empty optional becomes None.
PendingError h2_protocol_error(std::optional<uint32_t> reason, std::string_view message) noexcept {
  return PendingError::make(
      h2_protocol_error_type,
      {reason ? ErrArg::u64(*reason) : ErrArg::none(), ErrArg::str(message)});
}

PendingError h2_flow_control_error() noexcept {
  return PendingError::make(h2_flow_control_error_type, {ErrArg::u64(h2::reason::kFlowControlError)});
}

// Both texts come from the kind alone, unlike `outbound_error_to_py`, which takes the message from
// the error.
PendingError h2_user_error(h2::UserErrorKind kind) noexcept {
  return PendingError::make(h2_user_error_type, {ErrArg::str(h2::user_error_kind_name(kind)),
                                                 ErrArg::str(h2::user_error_message(kind))});
}

PendingError proto_error_to_py(const h2::ProtoError& err) noexcept {
  switch (err.kind) {
    case h2::ProtoError::Kind::Reset:
      return PendingError::make(h2_stream_error,
                                {ErrArg::u64(err.stream_id), ErrArg::u64(err.reason),
                                 ErrArg::str(h2::initiator_name(err.initiator))});
    // The formatted text already describes the error, and the numeric reason is passed beside it
    // so that callers need not parse the text.
    case h2::ProtoError::Kind::GoAway:
      return PendingError::make(h2_protocol_error_type,
                                {ErrArg::u64(err.reason), ErrArg::str(h2::format_protocol_error(err))});
    // No reason code is passed on here, as ConnectionClosedError takes a message only.
    case h2::ProtoError::Kind::Io:
      return PendingError::make(connection_closed_error,
                                {ErrArg::str(h2::format_protocol_error(err))});
  }
  CV_UNREACHABLE("a known protocol error kind");
}

PendingError frame_decode_error_to_py(const h2::FrameDecodeError& err) noexcept {
  return h2_protocol_error(err.reason(), err.message());
}

PendingError outbound_error_to_py(const h2::OutboundError& err) noexcept {
  String message = err.message();
  // The presence of a user kind decides the exception type: with one, the error is an H2UserError
  // that keeps its own message; without one, it falls through to ValueError.
  if (auto kind = err.user_kind())
    return PendingError::make(h2_user_error_type, {ErrArg::str(h2::user_error_kind_name(*kind)),
                                                   ErrArg::str(message)});
  // HeaderMapFull included: its message is the header map's own full-map text.
  return PendingError::value_error(message);
}

PendingError too_many_data_frames_error() noexcept {
  // This uses the connection-level type, so the arguments hold no stream id. The second one is a
  // fixed token, not a sentence.
  return PendingError::make(h2_protocol_error_type,
                            {ErrArg::u64(h2::reason::kEnhanceYourCalm), ErrArg::str("too_many_data_frames")});
}

}  // namespace corvale::errors
