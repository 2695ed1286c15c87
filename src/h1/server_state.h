// The Python H1ServerState class: the protocol state of one HTTP/1 server connection and of the
// request it currently serves, behind one lock.
//
// The driver subclasses it (only to add asynchronous machinery) and asks it at every step what
// to do; each method is one transition under the state lock, taken once. The flag decisions are
// the engine's (engine/http1/server_state.h); this layer holds the Python objects: the
// codec (never replaced), the transport (taken out, exactly once, by the transition that closes
// or hands over the connection), the current request's H1BodyDecoder and the watcher slot.
//
// Lock order: the state lock first; inside it the codec's lock or the decoder's lock for one
// operation at a time, never both; a response header map is copied under the state lock before
// the codec lock is taken. References leaving the state are dropped after the state lock
// (ReleaseList); references handed out in results are new ones. Garbage-collector traversal
// only tries the lock; clearing waits for it and drops the transport, the slot and the decoder
// (the codec stays, so that every method still finds one).
#pragma once

#include "src/py/python.h"

namespace corvale::h1_py {

// The H1ServerState type (borrowed; subclassable, garbage-collected), or null with the error
// set.
PyTypeObject* server_state_type() noexcept;

}  // namespace corvale::h1_py
