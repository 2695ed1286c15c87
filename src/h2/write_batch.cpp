#include "src/h2/write_batch.h"

#include <utility>

#include "src/py/once.h"
#include "src/py/types.h"

namespace corvale::h2_py {
namespace {

struct BatchObject {
  PyObject_HEAD
  PyObject* owner;  // strong
  BytesMut buffer;
};

BatchObject* as_batch(PyObject* o) { return reinterpret_cast<BatchObject*>(o); }

// A buffer export needs a valid address even for no bytes.
unsigned char empty_byte = 0;

int batch_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  BytesMut& b = as_batch(self)->buffer;
  void* data = b.size() ? static_cast<void*>(b.data()) : static_cast<void*>(&empty_byte);
  // Read-only: a request for a writable buffer fails with the interpreter's BufferError.
  return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(b.size()), 1, flags);
}

Py_ssize_t batch_length(PyObject* self) {
  return static_cast<Py_ssize_t>(as_batch(self)->buffer.size());
}

void batch_dealloc(PyObject* self) {
  BatchObject* b = as_batch(self);
  BytesMut buffer = std::move(b->buffer);
  PyObject* owner = std::exchange(b->owner, nullptr);
  if (owner) {
    give_back_batch_buffer(owner, std::move(buffer));
    Py_DECREF(owner);
  }
  py::destroy_instance(self, &BatchObject::buffer);
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("One batch of queued HTTP/2 frames, lent read-only.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(batch_getbuffer)},
    {Py_sq_length, reinterpret_cast<void*>(batch_length)},
    {0, nullptr},
};

py::OnceCell type_cell;

PyTypeObject* batch_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(type_cell.get(
      [] { return py::create_type("H2WriteBatch", sizeof(BatchObject), py::kFinal, kSlots); }));
}

}  // namespace

PyObject* new_batch_view(PyObject* owner, BytesMut&& buffer) noexcept {
  PyTypeObject* t = batch_type();
  BatchObject* b = t ? py::new_instance(t, &BatchObject::buffer, std::move(buffer)) : nullptr;
  if (b == nullptr) {
    give_back_batch_buffer(owner, std::move(buffer));
    return nullptr;
  }
  b->owner = Py_NewRef(owner);
  PyObject* view = PyMemoryView_FromObject(reinterpret_cast<PyObject*>(b));
  // The view holds the only reference to the batch; without a view the batch dies here.
  Py_DECREF(b);
  return view;
}

}  // namespace corvale::h2_py
