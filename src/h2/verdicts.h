// The verdict records of H2Streams: H2RecvHeadersVerdict, H2RecvDataVerdict, H2SendVerdict and
// H2ResetVerdict. Final, immutable, made only by this module; every attribute is the stored
// object itself. They hold no lock and are not tracked by the collector.
#pragma once

#include <initializer_list>

#include "src/py/python.h"

namespace corvale::h2_py {

PyTypeObject* recv_headers_verdict_type() noexcept;
PyTypeObject* recv_data_verdict_type() noexcept;
PyTypeObject* send_verdict_type() noexcept;
PyTypeObject* reset_verdict_type() noexcept;

// A new record of `type` with the fields in attribute order. Steals every reference (null
// stands for None); when one is null because its creation failed (an error is set), or the
// record cannot be made, all are dropped and null is returned.
PyObject* new_verdict(PyTypeObject* (*type)() noexcept,
                      std::initializer_list<PyObject*> fields) noexcept;

}  // namespace corvale::h2_py
