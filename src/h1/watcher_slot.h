// The watcher slot of the HTTP/1 connection states.
//
// The watcher is a driver task that reads from the transport while nobody else does (between
// requests on a client connection, while a response is written on a server connection), so that
// a peer closing its side is noticed at once and bytes it sends early are kept. The slot is
// absent, armed (the watcher's read is in flight) or completed (its read returned). When present
// it holds `done`, the event the watcher sets when it finishes, and optionally the watcher task's
// `handle`, the `data` it read (b"" is end of input) and the transport `error` it met.
//
// All four are strong references owned by the slot; the connection state's lock guards it.
// Nothing here releases a reference: references leaving the slot go to a ReleaseList (or to the
// caller, as new references), so they are dropped only after the state's lock.
#pragma once

#include <cstdint>
#include <utility>

#include "src/py/gc.h"
#include "src/py/lock.h"
#include "src/py/python.h"

namespace corvale::h1_py {

class WatcherSlot {
 public:
  enum class State : uint8_t { Absent, Armed, Completed };

  WatcherSlot() noexcept = default;
  WatcherSlot(const WatcherSlot&) = delete;
  WatcherSlot& operator=(const WatcherSlot&) = delete;
  ~WatcherSlot() {
    // Only reached with every reference already moved out (clear) or at deallocation, when
    // nothing can call back into the owner any more.
    Py_XDECREF(done_);
    Py_XDECREF(handle_);
    Py_XDECREF(data_);
    Py_XDECREF(error_);
  }

  State state() const noexcept { return state_; }
  bool present() const noexcept { return state_ != State::Absent; }
  bool armed() const noexcept { return state_ == State::Armed; }

  // Absent -> armed with `done` (a new reference the slot takes over).
  void arm(PyObject* done) noexcept {
    state_ = State::Armed;
    done_ = done;
  }
  // Marks a present slot completed (its read returned, or the watcher found nothing to read).
  void complete() noexcept {
    if (present()) state_ = State::Completed;
  }

  // Borrowed views.
  PyObject* done() const noexcept { return done_; }
  bool has_handle() const noexcept { return handle_ != nullptr; }
  bool handle_taken() const noexcept { return handle_taken_; }
  PyObject* data() const noexcept { return data_; }

  // Stores the handle (a new reference) in a present slot without one.
  void set_handle(PyObject* h) noexcept { handle_ = h; }
  // The store_watcher_handle rule of both connection states: a present slot without a handle
  // takes `h` (borrowed; the slot keeps a new reference) unless the connection is closed.
  // Returns whether it was stored; a refused handle stays the caller's to join.
  bool offer_handle(PyObject* h, bool closed) noexcept {
    if (closed || !present() || has_handle()) return false;
    handle_ = Py_NewRef(h);
    return true;
  }
  // The take_watcher_result rule of both connection states: takes the read's data and error
  // (new references or null) and frees the slot when its handle has been taken already (an
  // unjoined handle keeps the slot for its owner). Nothing when the slot is absent.
  void take_result(PyObject** data, PyObject** error, py::ReleaseList& rl) noexcept {
    *data = *error = nullptr;
    if (!present()) return;
    *data = take_data();
    *error = take_error();
    if (handle_taken_) clear(rl);
  }
  // Replaces the read's result (new references or null); the previous ones go to `rl`.
  void set_result(PyObject* data, PyObject* error, py::ReleaseList& rl) noexcept {
    py::take_into(data_, rl);
    py::take_into(error_, rl);
    data_ = data;
    error_ = error;
  }

  // Hand-outs: new references (or null) the caller now owns.
  PyObject* take_handle() noexcept {
    if (handle_) handle_taken_ = true;
    return std::exchange(handle_, nullptr);
  }
  PyObject* take_data() noexcept { return std::exchange(data_, nullptr); }
  PyObject* take_error() noexcept { return std::exchange(error_, nullptr); }
  PyObject* new_done_ref() const noexcept { return Py_XNewRef(done_); }

  // Back to absent; every reference still held goes to `rl`.
  void clear(py::ReleaseList& rl) noexcept {
    py::take_into(done_, rl);
    py::take_into(handle_, rl);
    py::take_into(data_, rl);
    py::take_into(error_, rl);
    state_ = State::Absent;
    handle_taken_ = false;
  }

  // For tp_traverse (under the owner's try-locked lock): the handle, the event and the error.
  int traverse(visitproc visit, void* arg) const noexcept {
    Py_VISIT(handle_);
    Py_VISIT(done_);
    Py_VISIT(error_);
    return 0;
  }

 private:
  State state_ = State::Absent;
  bool handle_taken_ = false;
  PyObject* done_ = nullptr;
  PyObject* handle_ = nullptr;
  PyObject* data_ = nullptr;
  PyObject* error_ = nullptr;
};

}  // namespace corvale::h1_py
