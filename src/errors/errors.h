// The module's exception types and the builders that turn engine errors into them.
//
// The thirteen types are created once per process, on first use, named "_corvale.<Name>" (so
// their __module__ is "_corvale"), each with its base and a docstring. Every getter returns a
// borrowed reference, or null with the creation error set.
//
// Builders return a PendingError (src/py/pending_error.h): nothing is created until the method's
// outer layer raises it, after every lock has been released.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/http1/error.h"
#include "engine/http2/error.h"
#include "src/py/pending_error.h"

namespace corvale::h2 {
struct FrameDecodeError;
struct OutboundError;
}  // namespace corvale::h2

namespace corvale::errors {

PyObject* corvale_error();
PyObject* connection_closed_error();
PyObject* h1_error();
PyObject* h1_parse_error();
PyObject* h1_body_error();
PyObject* h1_incomplete_message_error();
PyObject* h1_unexpected_message_error();
PyObject* h1_user_error();
PyObject* h2_error();
PyObject* h2_protocol_error_type();
PyObject* h2_stream_error();
PyObject* h2_user_error_type();
PyObject* h2_flow_control_error_type();

// The HTTP/1 engine error as its exception: H1ParseError(kind, message),
// H1UserError(kind, message), H1BodyError(io_kind, message), H1IncompleteMessageError(message),
// H1UnexpectedMessageError(message), ConnectionClosedError(message) for Io and Shutdown, and
// H1Error(message) for the rest. The message is the display text, followed by ": " and the
// cause's text when there is a cause.
py::PendingError h1_error_to_py(const h1::H1EngineError& err) noexcept;

// H2StreamError(stream_id, reason, "library").
py::PendingError h2_library_stream_error(uint32_t stream_id, uint32_t reason) noexcept;
// H2ProtocolError(reason, message); a reason of None when `reason` is empty.
py::PendingError h2_protocol_error(std::optional<uint32_t> reason, std::string_view message) noexcept;
// H2FlowControlError(3).
py::PendingError h2_flow_control_error() noexcept;
// H2UserError(kind, message) from the user-error table.
py::PendingError h2_user_error(h2::UserErrorKind kind) noexcept;
// Reset: H2StreamError(stream_id, reason, initiator); GoAway: H2ProtocolError(reason, text);
// Io: ConnectionClosedError(text).
py::PendingError proto_error_to_py(const h2::ProtoError& err) noexcept;
// A connection-level frame decoding failure: H2ProtocolError(reason, message).
py::PendingError frame_decode_error_to_py(const h2::FrameDecodeError& err) noexcept;
// A refused outbound operation (head builder or frame encoder): H2UserError(kind, message) for
// the user-error kinds, the header map's full-map ValueError, else ValueError(message).
py::PendingError outbound_error_to_py(const h2::OutboundError& err) noexcept;
// H2ProtocolError(11, "too_many_data_frames").
py::PendingError too_many_data_frames_error() noexcept;

}  // namespace corvale::errors
