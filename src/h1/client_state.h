// H1ClientState: the connection state of one HTTP/1 client connection.
//
// The driver opens the transport, builds an H1Codec and an `H1ClientState(codec, transport)`,
// subclasses the class with its asynchronous machinery and asks the state at every step: may the
// connection be claimed for a request, what to write with, may it be reused after the response,
// what a read that completed while the connection was idle means, and what to tear down when the
// connection closes. The Python-visible contract of every method is in the class's docstrings
// and in client_state.cpp, whose opening comment is the theory of operation.
//
// The class is subclassable and garbage-collected; it has no instance dictionary and no weak
// references (a Python subclass gets its own dictionary).
#pragma once

#include "src/py/python.h"

namespace corvale::h1_py {

// The verdicts of `watcher_completed`, registered as the module constants H1_WATCH_*.
enum WatchVerdict : int {
  kWatchHandoff = 0,    // an exchange is active: the read is kept as the response's first read
  kWatchIdleEof = 1,    // the peer closed the idle connection: closed now, close the transport
  kWatchIdleBytes = 2,  // the peer sent bytes nobody asked for: fail the connection
  kWatchIdleError = 3,  // the idle read failed: fail the connection with that error
  kWatchIgnored = 4,    // no watcher slot, or the connection was closed already: nothing to do
};

// The H1ClientState type (borrowed), or null with the error set.
PyTypeObject* client_state_type() noexcept;

}  // namespace corvale::h1_py
