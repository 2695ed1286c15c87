/*
 * Turns the heads parsed by the engine into read-only Python records. For a request, parse_request
 * runs the engine under the codec lock, drops the lock, and has new_request_head build the record;
 * a response head arrives already parsed at new_response_head. Each record is a Python object
 * header followed by a C++ struct that is filled completely before the instance is created. After
 * that only a request's header map changes, once, from absent to present, and LazyHeaders guards
 * that step with its own lock. Null results mean a Python error is set, except in parse_request,
 * which carries the error in its return value.
 */
#include "src/h1/heads.h"

#include <atomic>
#include <utility>

#include "engine/base/alloc.h"
#include "engine/base/invariant.h"
#include "engine/base/swar.h"
#include "src/errors/errors.h"
#include "src/http/header_map.h"
#include "src/py/interned.h"
#include "src/py/lock.h"
#include "src/py/once.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::h1_py {

namespace {

// ---- H1RequestHead ---------------------------------------------------------------------------

// The head's HeaderMap, made when `headers` is first read. It takes the header lines over and
// files them only when something needs the map itself (see header_map_of_lines): parsing a head
// that nobody looks into files no names, and reading all its items files none either. The map is
// made once, under a lock of its own, so that threads reading `headers` at once get one object.
class LazyHeaders {
 public:
  LazyHeaders(Bytes head, Vec<h1::HeaderSlot> lines) noexcept
      : head_(std::move(head)), lines_(std::move(lines)) {}
  // Needed to move the data into a new instance. Exchanging the pointer for null leaves the source
  // nothing to release, so the reference is dropped once. The lock is not moved: the new object
  // starts with a fresh one, which is sound because neither object is shared yet.
  LazyHeaders(LazyHeaders&& o) noexcept
      : head_(std::move(o.head_)),
        lines_(std::move(o.lines_)),
        map_(o.map_.exchange(nullptr, std::memory_order_relaxed)) {}
  LazyHeaders(const LazyHeaders&) = delete;
  LazyHeaders& operator=(const LazyHeaders&) = delete;
  // Null here means `headers` was never read. Relaxed order is enough, as no other thread may
  // still use an object being destroyed.
  ~LazyHeaders() { Py_XDECREF(map_.load(std::memory_order_relaxed)); }

  // A new reference to the map, or null with MemoryError set.
  PyObject* get() noexcept {
    // Fast path without the lock. The acquire load pairs with the release store below, so a thread
    // that sees the pointer also sees the finished map behind it.
    PyObject* m = map_.load(std::memory_order_acquire);
    if (m == nullptr) {
      // Making a map allocates a plain object and runs no Python code.
      lock_.lock();
      // Looks again under the lock: if two threads both saw null above, the second one finds the
      // first one's map here and does not build another from lines already moved out. The lock
      // gives the ordering, so the load can be relaxed.
      m = map_.load(std::memory_order_relaxed);
      if (m == nullptr) {
        m = http_py::header_map_of_lines(std::move(head_), std::move(lines_));
        // The reference returned by the maker stays with `map_` until the destructor; callers get
        // references of their own.
        if (m != nullptr) map_.store(m, std::memory_order_release);
      }
      lock_.unlock();
      if (m == nullptr) return nullptr;
    }
    return Py_NewRef(m);
  }

 private:
  py::ObjLock lock_;
  // After construction `head_` and `lines_` are touched only under `lock_`, and they are given up
  // when the map is made, so nothing may read them later.
  Bytes head_;
  Vec<h1::HeaderSlot> lines_;
  std::atomic<PyObject*> map_{nullptr};
};

// Built by positional initialisation in new_request_head, so the order of the members is part of
// that code's contract.
struct RequestHeadData {
  py::Ref method;
  py::Ref target;
  LazyHeaders headers;
  py::Ref body_kind;
  RequestHeadFacts facts;
};

// The object header must come first: the casts between PyObject* and this struct depend on it.
struct RequestHeadObject {
  PyObject_HEAD
  RequestHeadData d;
};

// Unchecked cast: `o` must be an H1RequestHead. The getters and slots below meet this because they
// are installed on that type alone.
RequestHeadData& req(PyObject* o) { return reinterpret_cast<RequestHeadObject*>(o)->d; }

void request_head_dealloc(PyObject* self) { py::destroy_instance(self, &RequestHeadObject::d); }

PyObject* request_head_repr(PyObject* self) {
  const RequestHeadData& d = req(self);
  // %R inserts the repr of a value, quotes included, while %U inserts the text as it is, hence the
  // literal quotes around the body kind: H1RequestHead(method='GET', target='/a',
  // body_kind="empty").
  return PyUnicode_FromFormat("H1RequestHead(method=%R, target=%R, body_kind=\"%U\")",
                              d.method.get(), d.target.get(), d.body_kind.get());
}

PyObject* rq_method(PyObject* self, void*) { return Py_NewRef(req(self).method.get()); }
PyObject* rq_target(PyObject* self, void*) { return Py_NewRef(req(self).target.get()); }
// The first read can fail, because the map is made here; the null from get() passes straight
// through with its error.
PyObject* rq_headers(PyObject* self, void*) { return req(self).headers.get(); }
PyObject* rq_body_kind(PyObject* self, void*) { return Py_NewRef(req(self).body_kind.get()); }
PyObject* rq_content_length(PyObject* self, void*) {
  const RequestHeadFacts& f = req(self).facts;
  // A chunked body has no length known in advance, and the 0 stored for it would otherwise read as
  // an empty body.
  if (f.body == h1::BodyKind::Chunked) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(f.content_length);
}
PyObject* rq_keep_alive(PyObject* self, void*) { return PyBool_FromLong(req(self).facts.keep_alive); }
PyObject* rq_expect_continue(PyObject* self, void*) {
  return PyBool_FromLong(req(self).facts.expect_continue);
}
PyObject* rq_is_upgrade(PyObject* self, void*) { return PyBool_FromLong(req(self).facts.is_upgrade); }
PyObject* rq_http10(PyObject* self, void*) { return PyBool_FromLong(req(self).facts.http10); }
PyObject* rq_allow_trailers(PyObject* self, void*) {
  return PyBool_FromLong(req(self).facts.allow_trailers);
}

// The null after each getter is the setter slot, which makes the attribute read-only. The all-null
// entry ends the table.
PyGetSetDef kRequestGetters[] = {
    {"content_length", rq_content_length, nullptr,
     "The body length: 0 for an empty body, the length for a length body, None for a chunked "
     "body.",
     nullptr},
    {"method", rq_method, nullptr, "The request method.", nullptr},
    {"target", rq_target, nullptr, "The request-target.", nullptr},
    {"headers", rq_headers, nullptr, "The header fields as received, as a HeaderMap.", nullptr},
    {"body_kind", rq_body_kind, nullptr, "How the body is delimited: 'empty', 'length' or 'chunked'.",
     nullptr},
    {"keep_alive", rq_keep_alive, nullptr,
     "The connection may stay open after this exchange.", nullptr},
    {"expect_continue", rq_expect_continue, nullptr,
     "The request carried 'Expect: 100-continue'.", nullptr},
    {"is_upgrade", rq_is_upgrade, nullptr,
     "A CONNECT, or an HTTP/1.1 request carrying Upgrade.", nullptr},
    {"http10", rq_http10, nullptr, "The request line said HTTP/1.0.", nullptr},
    {"allow_trailers", rq_allow_trailers, nullptr,
     "The client accepts trailers (its TE holds 'trailers').", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kRequestSlots[] = {
    {Py_tp_doc, const_cast<char*>("A parsed HTTP/1 request head.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(request_head_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(request_head_repr)},
    {Py_tp_getset, kRequestGetters},
    {0, nullptr},
};

py::OnceCell request_type_cell;

// ---- H1ResponseHead --------------------------------------------------------------------------

struct ResponseHeadData {
  py::Ref headers;
  py::Ref body_kind;
  h1::BodyKind body = h1::BodyKind::Empty;
  uint64_t content_length = 0;
  uint16_t status = 0;
  bool keep_alive = false;
  bool is_upgrade = false;
  bool http10 = false;
  bool wants_keep_alive = false;
};

struct ResponseHeadObject {
  PyObject_HEAD
  ResponseHeadData d;
};

ResponseHeadData& resp(PyObject* o) { return reinterpret_cast<ResponseHeadObject*>(o)->d; }

void response_head_dealloc(PyObject* self) { py::destroy_instance(self, &ResponseHeadObject::d); }

PyObject* response_head_repr(PyObject* self) {
  const ResponseHeadData& d = resp(self);
  // The cast matches %u, since a uint16_t would be passed as int. The flag is printed as
  // lower-case true or false, not as Python's True or False.
  return PyUnicode_FromFormat("H1ResponseHead(status=%u, body_kind=\"%U\", keep_alive=%s)",
                              static_cast<unsigned>(d.status), d.body_kind.get(),
                              d.keep_alive ? "true" : "false");
}

PyObject* rs_status(PyObject* self, void*) { return PyLong_FromLong(resp(self).status); }
PyObject* rs_headers(PyObject* self, void*) { return Py_NewRef(resp(self).headers.get()); }
PyObject* rs_body_kind(PyObject* self, void*) { return Py_NewRef(resp(self).body_kind.get()); }
PyObject* rs_content_length(PyObject* self, void*) {
  const ResponseHeadData& d = resp(self);
  // A body that ends with the connection has no length known from the head either, so it joins
  // chunked in giving None; 0 is left to mean a body without bytes.
  if (d.body == h1::BodyKind::Chunked || d.body == h1::BodyKind::Close) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(d.content_length);
}
PyObject* rs_keep_alive(PyObject* self, void*) { return PyBool_FromLong(resp(self).keep_alive); }
PyObject* rs_is_upgrade(PyObject* self, void*) { return PyBool_FromLong(resp(self).is_upgrade); }
PyObject* rs_http10(PyObject* self, void*) { return PyBool_FromLong(resp(self).http10); }
PyObject* rs_wants_keep_alive(PyObject* self, void*) {
  return PyBool_FromLong(resp(self).wants_keep_alive);
}

PyGetSetDef kResponseGetters[] = {
    {"status", rs_status, nullptr, "The status code.", nullptr},
    {"headers", rs_headers, nullptr, "The header fields as received, as a HeaderMap.", nullptr},
    {"body_kind", rs_body_kind, nullptr,
     "How the body is delimited: 'empty', 'length', 'chunked' or 'close'.", nullptr},
    {"content_length", rs_content_length, nullptr,
     "The body length for 'length', 0 for 'empty', None for 'chunked' and 'close'.", nullptr},
    {"keep_alive", rs_keep_alive, nullptr,
     "The response allows keep-alive and does not switch protocols.", nullptr},
    {"is_upgrade", rs_is_upgrade, nullptr,
     "The response switches protocols (a 101, or a 2xx answer to CONNECT).", nullptr},
    {"http10", rs_http10, nullptr, "The response was HTTP/1.0.", nullptr},
    {"wants_keep_alive", rs_wants_keep_alive, nullptr,
     "The connection may be reused after this exchange.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kResponseSlots[] = {
    {Py_tp_doc, const_cast<char*>("A parsed HTTP/1 response head.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(response_head_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(response_head_repr)},
    {Py_tp_getset, kResponseGetters},
    {0, nullptr},
};

py::OnceCell response_type_cell;

// ---- building --------------------------------------------------------------------------------

// The request-target as a str. A parsed target is visible ASCII (the URI parser admits nothing
// else), so the str is written in place; the check keeps a broken promise from turning into a
// malformed str.
PyObject* target_to_py(const vocab::UriText& t) {
  PyObject* o = py::new_ascii_str(t.size());
  // On failure the error is already set. The characters are written before the str is handed to
  // anyone else, which is the only time a str may be modified.
  if (o == nullptr) return nullptr;
  auto* out = static_cast<char*>(PyUnicode_DATA(o));
  t.write(out);
  // ORs the text together eight bytes at a time. A high bit in any byte survives into `bytes`, so
  // one test at the end covers the whole target. For 11 bytes the loop loads bytes 0 to 7 and
  // stops because 16 > 11, then the partial load takes the last 3. For 8 bytes the partial load is
  // skipped, and for 0 bytes both are.
  uint64_t bytes = 0;
  std::size_t i = 0;
  for (; i + 8 <= t.size(); i += 8) bytes |= swar::load(out + i);
  if (i < t.size()) bytes |= swar::load_partial(out + i, t.size() - i);
  CV_ASSERT((bytes & swar::kHigh) == 0, "a parsed request-target is ASCII");
  return o;
}

PyObject* body_kind_str(h1::BodyKind k) { return py::body_kind_to_py(h1::body_kind_name(k)); }

}  // namespace

PyTypeObject* request_head_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(request_type_cell.get([] {
    return py::create_type("H1RequestHead", sizeof(RequestHeadObject), py::kFinal, kRequestSlots);
  }));
}

PyTypeObject* response_head_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(response_type_cell.get([] {
    return py::create_type("H1ResponseHead", sizeof(ResponseHeadObject), py::kFinal,
                           kResponseSlots);
  }));
}

// Does no type check, and returns a reference into the object, not a copy.
const RequestHeadFacts& request_head_facts(PyObject* head) noexcept { return req(head).facts; }

// The steps that can fail run while `h` still owns its head bytes and lines. Each early return
// leaves the error of the failing helper set, and the py::Ref locals release what was made so far.
PyObject* new_request_head(h1::RequestHead&& h) noexcept {
  PyTypeObject* type = request_head_type();
  if (type == nullptr) return nullptr;
  py::Ref method(py::method_to_py(h.method.method().standard_index(), h.method.text()));
  if (!method) return nullptr;
  py::Ref target(target_to_py(h.target));
  if (!target) return nullptr;
  py::Ref body_kind(body_kind_str(h.body));
  if (!body_kind) return nullptr;
  // The facts are matched by position with the fields of RequestHeadFacts. Six of them are
  // adjacent bools, so a swapped pair would compile without complaint; change both places
  // together.
  RequestHeadData d{std::move(method), std::move(target),
                    LazyHeaders(std::move(h.head), std::move(h.lines)), std::move(body_kind),
                    RequestHeadFacts{h.body, h.content_length, h.is_connect, h.keep_alive,
                                     h.expect_continue, h.is_upgrade, h.http10,
                                     h.allow_trailers}};
  auto* self = py::new_instance(type, &RequestHeadObject::d, std::move(d));
  // A null from new_instance stays null through the cast, so failure needs no branch of its own.
  return reinterpret_cast<PyObject*>(self);
}

PyObject* new_response_head(h1::ResponseHead&& h) noexcept {
  PyTypeObject* type = response_head_type();
  if (type == nullptr) return nullptr;
  ResponseHeadData d;
  // The header map is built at once here, so running out of memory shows up now and not when
  // `headers` is read.
  d.headers = py::Ref(http_py::header_map_from_fields(std::move(h.fields)));
  if (!d.headers) return nullptr;
  d.body_kind = py::Ref(body_kind_str(h.body));
  if (!d.body_kind) return nullptr;
  d.body = h.body;
  d.content_length = h.content_length;
  d.status = h.status;
  d.keep_alive = h.keep_alive;
  d.is_upgrade = h.is_upgrade;
  d.http10 = h.http10;
  d.wants_keep_alive = h.wants_keep_alive;
  auto* self = py::new_instance(type, &ResponseHeadObject::d, std::move(d));
  return reinterpret_cast<PyObject*>(self);
}

RequestParse parse_request(CodecObject* codec, std::string_view data) noexcept {
  RequestParse out;
  h1::HeadOutcome<h1::RequestHead> r;
  {
    // The lock ends with this block. Everything below works on the local outcome `r`, so no Python
    // object is created while the codec is locked.
    py::LockGuard g(codec->lock);
    r = h1::parse_request(codec->codec, data);
  }
  switch (r.status) {
    case h1::HeadStatus::Incomplete:
      out.status = RequestParse::Status::Incomplete;
      break;
    case h1::HeadStatus::Failed:
      out.status = RequestParse::Status::Error;
      // `r.error` is dereferenced only for this status.
      out.error = errors::h1_error_to_py(*r.error);
      break;
    case h1::HeadStatus::Complete:
      // A complete parse can still end as Error: the status becomes Head only once the Python
      // object exists, so is_head() implies a non-null `head`.
      out.head = py::Ref(new_request_head(std::move(r.head)));
      if (out.head) {
        out.status = RequestParse::Status::Head;
      } else {
        out.status = RequestParse::Status::Error;
        // Moves the error set by new_request_head out of the interpreter and into the result,
        // which keeps the promise to raise nothing and lets the caller drop its locks first.
        out.error = py::PendingError::fetch();
      }
      break;
  }
  return out;
}

}  // namespace corvale::h1_py
