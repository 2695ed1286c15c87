// The type objects of the nine HTTP/2 frame-event classes (see events.h for the records and
// their builders). Kept apart so that the module's registration needs no engine header.
#pragma once

#include "src/py/python.h"

namespace corvale::h2_py {

// Each borrowed (created on first use), or null with the error set.
PyTypeObject* headers_event_type() noexcept;
PyTypeObject* data_event_type() noexcept;
PyTypeObject* settings_event_type() noexcept;
PyTypeObject* window_update_event_type() noexcept;
PyTypeObject* ping_event_type() noexcept;
PyTypeObject* go_away_event_type() noexcept;
PyTypeObject* rst_stream_event_type() noexcept;
PyTypeObject* priority_event_type() noexcept;
PyTypeObject* stream_error_event_type() noexcept;

}  // namespace corvale::h2_py
