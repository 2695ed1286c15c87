#include "src/http/header_map.h"

#include <cstring>
#include <new>
#include <utility>

#include "engine/base/invariant.h"
#include "engine/http1/role.h"
#include "engine/vocab/header_names.h"
#include "src/py/args.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::http_py {

using http::FieldName;
using http::FieldValue;
using http::HeaderFields;
using py::ExclusiveGuard;
using py::PendingError;
using py::SharedGuard;

namespace {

constexpr const char kBadNameType[] = "header name must be str or bytes";
constexpr const char kBadValueType[] = "header value must be str or bytes";
constexpr const char kBadName[] = "invalid header name: invalid HTTP header name";
constexpr const char kBadValue[] = "invalid header value: failed to parse header value";

HeaderMapObject* as_map(PyObject* o) { return reinterpret_cast<HeaderMapObject*>(o); }

// The bytes of a str (UTF-8) or bytes object; false with the error set otherwise.
bool text_or_bytes(PyObject* o, std::string_view* out, const char* type_msg) {
  if (PyUnicode_Check(o)) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (p == nullptr) return false;
    *out = std::string_view(p, static_cast<std::size_t>(n));
    return true;
  }
  if (PyBytes_Check(o)) {
    *out = std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return true;
  }
  PyErr_SetString(PyExc_TypeError, type_msg);
  return false;
}

using py::bytes_of;

PyObject* key_error(std::string_view lower) {
  PyObject* k = py::str_of(lower);
  if (k) {
    PyErr_SetObject(PyExc_KeyError, k);
    Py_DECREF(k);
  }
  return nullptr;
}

// The standard names as interned str, in table order: a tuple made once, before any map lock is
// taken, so that building results under a map's lock takes no other lock.
py::OnceCell standard_names_cell;

PyObject* standard_names() {
  return standard_names_cell.get([]() -> PyObject* {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(vocab::kStandardHeaderCount));
    if (t == nullptr) return nullptr;
    for (std::size_t i = 0; i < vocab::kStandardHeaderCount; ++i) {
      std::string_view n = vocab::kStandardHeaders[i];
      PyObject* o = py::str_of(n);
      if (o == nullptr) {
        Py_DECREF(t);
        return nullptr;
      }
      PyUnicode_InternInPlace(&o);
      PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), o);
    }
    return t;
  });
}

// Names are token characters, so ASCII: their str is filled in directly rather than decoded.
using py::ascii_str_of;

// Whether the ASCII str `o` holds the name `s`.
bool str_is(PyObject* o, std::string_view s) {
  return static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)) == s.size() &&
         std::memcmp(PyUnicode_DATA(o), s.data(), s.size()) == 0;
}

// The names outside the standard table that this thread turned into str lately, so that the
// custom names every request of an application carries (x-request-id, sec-fetch-mode, ...) are
// not made again for every head read. Sets of two, found by the map's own name hash, and bounded
// in size, so that a peer sending endless new names only replaces entries. Per thread, so that
// handing out a cached str touches only this thread's reference counts; the cache belongs to
// the thread state's dictionary, which releases it, attached, when the thread ends.
struct NameCache {
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kMaxLen = 64;
  PyObject* slot[kSlots] = {};
};

constexpr const char kNameCacheKey[] = "corvale._corvale.name_cache";
thread_local NameCache* this_thread_names = nullptr;

void name_cache_free(PyObject* capsule) {
  auto* c = static_cast<NameCache*>(PyCapsule_GetPointer(capsule, kNameCacheKey));
  if (c == nullptr) {
    PyErr_Clear();
    return;
  }
  if (this_thread_names == c) this_thread_names = nullptr;
  for (PyObject*& o : c->slot) Py_CLEAR(o);
  c->~NameCache();
  mem_free(c);
}

// This thread's cache, made on first use; null (and nothing cached) when it cannot be made.
// Call it before taking a map's lock: making the cache takes the thread dictionary's.
NameCache* thread_names() {
  if (this_thread_names) return this_thread_names;
  PyObject* dict = PyThreadState_GetDict();
  if (dict == nullptr) return nullptr;
  auto* c = new (mem_alloc(sizeof(NameCache))) NameCache();
  PyObject* capsule = PyCapsule_New(c, kNameCacheKey, name_cache_free);
  if (capsule == nullptr) {
    PyErr_Clear();
    c->~NameCache();
    mem_free(c);
    return nullptr;
  }
  int rc = PyDict_SetItemString(dict, kNameCacheKey, capsule);
  Py_DECREF(capsule);  // the dictionary holds it now, or it freed the cache
  if (rc < 0) {
    PyErr_Clear();
    return nullptr;
  }
  this_thread_names = c;
  return c;
}

// Where the str forms of names come from: the standard_names() tuple and this thread's cache.
struct NameSource {
  PyObject* standard = nullptr;
  NameCache* cache = nullptr;

  // False with the error set when the standard names cannot be made.
  bool init() {
    standard = standard_names();
    if (standard == nullptr) return false;
    cache = thread_names();
    return true;
  }

  // A new reference to the name as str; `hash` is the map's hash of it.
  PyObject* str(const FieldName& name, uint32_t hash) const {
    int idx = name.standard_index();
    if (idx >= 0) return Py_NewRef(PyTuple_GET_ITEM(standard, idx));
    std::string_view s = name.view();
    if (cache == nullptr || s.size() > NameCache::kMaxLen) return ascii_str_of(s);
    // Two ways per set: the newest name of the set, and the one it displaced.
    std::size_t i = hash % NameCache::kSlots;
    PyObject** ways[2] = {&cache->slot[i], &cache->slot[i ^ 1]};
    for (PyObject** w : ways) {
      PyObject* o = *w;
      if (o && str_is(o, s)) return Py_NewRef(o);
    }
    PyObject* o = ascii_str_of(s);
    if (o == nullptr) return nullptr;
    // The entry dropped is an exact str, whose release runs no Python code.
    if (*ways[0]) Py_XSETREF(*ways[1], *ways[0]);
    *ways[0] = Py_NewRef(o);
    return o;
  }
};

// Result lists are built while the map's (shared) lock is held: that makes each list one
// snapshot without copying the fields out first. Building allocates only str, bytes, tuple and
// list objects, whose creation and destruction run no Python code and take no lock.
enum class ListKind { Items, RawItems };

PyObject* pair(PyObject* name, PyObject* value) {
  if (name == nullptr || value == nullptr) {
    Py_XDECREF(name);
    Py_XDECREF(value);
    return nullptr;
  }
  PyObject* t = PyTuple_New(2);
  if (t == nullptr) {
    Py_DECREF(name);
    Py_DECREF(value);
    return nullptr;
  }
  PyTuple_SET_ITEM(t, 0, name);
  PyTuple_SET_ITEM(t, 1, value);
  return t;
}

PyObject* build_pairs(const HeaderFields& f, ListKind kind, const NameSource& names) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(f.size()));
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  bool ok = true;
  for (const HeaderFields::Entry& en : f.entries()) {
    auto one = [&](const FieldValue& v) {
      if (!ok) return;
      PyObject* n =
          kind == ListKind::Items ? names.str(en.name, en.name.map_hash()) : bytes_of(en.name.view());
      PyObject* item = pair(n, bytes_of(v.view()));
      if (item == nullptr) {
        ok = false;
        return;
      }
      PyList_SET_ITEM(list, i++, item);
    };
    one(en.value);
    for (uint32_t x = en.extra_head; x != HeaderFields::kNone; x = f.extra(x).next)
      one(f.extra(x).value);
    if (!ok) break;
  }
  if (!ok) {
    // The slots not reached are still null, which list deallocation skips.
    Py_DECREF(list);
    return nullptr;
  }
  return list;
}

// items() read straight from a received head's lines, without filing them. That gives the map's
// items exactly when no name stands on two lines: the map then holds one value per name, in the
// lines' order. `repeated` says that some name does (or that the head has too many lines to
// check cheaply); the list is then not made and the caller files the lines.
struct LinesItems {
  PyObject* list = nullptr;  // null with the error set, unless `repeated`
  bool repeated = false;
};

LinesItems items_of_lines(const MapContent& c, const NameSource& names) {
  constexpr std::size_t kMaxLines = 64;
  constexpr std::size_t kSlots = 128;  // at most half full
  const std::size_t n = c.lines.size();
  if (n > kMaxLines) return {nullptr, true};
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) return {};
  // The lines whose names were met so far, by their map hash: line index + 1, 0 when free.
  uint8_t seen[kSlots] = {};
  uint32_t hashes[kMaxLines];
  const std::string_view text = c.head.view();
  FieldName::ReceivedNames& memo = FieldName::received_names();
  for (std::size_t i = 0; i < n; ++i) {
    const h1::HeaderSlot& line = c.lines[i];
    // Lent from the memo: used up before the next line's name is looked up.
    std::optional<FieldName> spare;
    const FieldName* name = FieldName::lend_received(memo, c.head, line.name.in(text), spare);
    CV_ASSERT(name != nullptr, "a tokenized header name is a valid field name");
    const uint32_t h = name->map_hash();
    std::size_t s = h % kSlots;
    for (; seen[s] != 0; s = (s + 1) % kSlots) {
      const std::size_t j = seen[s] - 1u;
      if (hashes[j] != h) continue;
      PyObject* earlier = PyTuple_GET_ITEM(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(j)), 0);
      if (str_is(earlier, name->view())) {
        Py_DECREF(list);  // the slots not reached are still null, which deallocation skips
        return {nullptr, true};
      }
    }
    seen[s] = static_cast<uint8_t>(i + 1);
    hashes[i] = h;
    PyObject* item = pair(names.str(*name, h), bytes_of(line.value.in(text)));
    if (item == nullptr) {
      Py_DECREF(list);
      return {};
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return {list, false};
}

PyObject* build_values_of(const HeaderFields& f, uint32_t e) {
  std::size_t n = 0;
  f.for_each_value_of(e, [&](const FieldValue&) { ++n; });
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  bool ok = true;
  f.for_each_value_of(e, [&](const FieldValue& v) {
    if (!ok) return;
    PyObject* b = bytes_of(v.view());
    if (b == nullptr) ok = false;
    else PyList_SET_ITEM(list, i++, b);
  });
  if (!ok) {
    Py_DECREF(list);
    return nullptr;
  }
  return list;
}

PyObject* build_names(const HeaderFields& f, const NameSource& names) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(f.name_count()));
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  for (const HeaderFields::Entry& en : f.entries()) {
    PyObject* n = names.str(en.name, en.name.map_hash());
    if (n == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i++, n);
  }
  return list;
}

bool append_pair(HeaderFields& f, PyObject* name, PyObject* value) {
  FieldName n;
  FieldValue v;
  if (!header_name_from_py(name, &n) || !header_value_from_py(value, &v)) return false;
  if (!f.append(std::move(n), std::move(v))) {
    header_map_full_error().raise();
    return false;
  }
  return true;
}

bool fill_from_dict(HeaderFields& f, PyObject* d) {
  const Py_ssize_t size = PyDict_GET_SIZE(d);
  Py_ssize_t pos = 0, produced = 0;
  for (;;) {
    PyObject *k = nullptr, *v = nullptr;
    const char* problem = nullptr;
    bool done = false;
    Py_BEGIN_CRITICAL_SECTION(d);
    if (PyDict_GET_SIZE(d) != size) {
      problem = "dictionary changed size during iteration";
    } else if (!PyDict_Next(d, &pos, &k, &v)) {
      done = true;
    } else if (produced >= size) {
      problem = "dictionary keys changed during iteration";
    } else {
      Py_INCREF(k);
      Py_INCREF(v);
    }
    Py_END_CRITICAL_SECTION();
    if (problem) {
      PyErr_SetString(PyExc_RuntimeError, problem);
      return false;
    }
    if (done) return true;
    ++produced;
    bool ok = append_pair(f, k, v);
    Py_DECREF(k);
    Py_DECREF(v);
    if (!ok) return false;
  }
}

bool fill_from_iterable(HeaderFields& f, PyObject* init) {
  PyObject* it = PyObject_GetIter(init);
  if (it == nullptr) return false;
  PyObject* zero = PyLong_FromLong(0);
  PyObject* one = PyLong_FromLong(1);
  bool ok = zero && one;
  while (ok) {
    PyObject* item = PyIter_Next(it);
    if (item == nullptr) {
      ok = !PyErr_Occurred();
      break;
    }
    PyObject* name = PyObject_GetItem(item, zero);
    PyObject* value = name ? PyObject_GetItem(item, one) : nullptr;
    ok = value && append_pair(f, name, value);
    Py_XDECREF(name);
    Py_XDECREF(value);
    Py_DECREF(item);
  }
  Py_XDECREF(zero);
  Py_XDECREF(one);
  Py_DECREF(it);
  return ok;
}

// ---- the class ---------------------------------------------------------------------------------

template <class... A>
PyObject* new_map(PyTypeObject* type, A&&... content) {
  auto* self = py::new_instance(type, &HeaderMapObject::content, std::forward<A>(content)...);
  if (self == nullptr) return nullptr;
  new (&self->lock) py::SharedLock();
  return reinterpret_cast<PyObject*>(self);
}

const py::Param kInitParams[] = {{"init", false}};
const py::Signature kInitSig("HeaderMap()", kInitParams);

PyObject* hm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* init;
  if (!py::parse_tuple(kInitSig, args, kwargs, &init)) return nullptr;
  HeaderFields fields;
  if (init && init != Py_None) {
    PyTypeObject* hm = header_map_type();
    if (hm == nullptr) return nullptr;
    bool ok;
    if (PyObject_TypeCheck(init, hm)) {
      fields = snapshot_header_map(as_map(init));
      ok = true;
    } else if (PyDict_Check(init)) {
      ok = fill_from_dict(fields, init);
    } else {
      ok = fill_from_iterable(fields, init);
    }
    if (!ok) return nullptr;
  }
  return new_map(type, std::move(fields));
}

void hm_dealloc(PyObject* self) {
  as_map(self)->lock.~SharedLock();
  py::destroy_instance(self, &HeaderMapObject::content);
}

const py::Param kGetParams[] = {{"name", true}, {"default", false}};
const py::Signature kGetSig("HeaderMap.get()", kGetParams);

PyObject* hm_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_fastcall(kGetSig, args, nargs, kwnames, a)) return nullptr;
  NameKey key;
  if (!key.from_py(a[0])) return nullptr;
  {
    ReadFields f(as_map(self));
    if (const FieldValue* v = f->get(key.view())) return bytes_of(v->view());
  }
  return Py_NewRef(a[1] ? a[1] : Py_None);
}

const py::Param kNameParam[] = {{"name", true}};
const py::Signature kGetAllSig("HeaderMap.get_all()", kNameParam);

PyObject* hm_get_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kGetAllSig, args, nargs, kwnames, a)) return nullptr;
  NameKey key;
  if (!key.from_py(a[0])) return nullptr;
  {
    ReadFields f(as_map(self));
    uint32_t e = f->find(key.view());
    if (e != HeaderFields::kNone) return build_values_of(*f, e);
  }
  return PyList_New(0);
}

const py::Param kNameValueParams[] = {{"name", true}, {"value", true}};
const py::Signature kAddSig("HeaderMap.add()", kNameValueParams);
const py::Signature kSetDefaultSig("HeaderMap.setdefault()", kNameValueParams);

PyObject* hm_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_fastcall(kAddSig, args, nargs, kwnames, a)) return nullptr;
  FieldName n;
  FieldValue v;
  if (!header_name_from_py(a[0], &n) || !header_value_from_py(a[1], &v)) return nullptr;
  bool ok;
  {
    WriteFields f(as_map(self));
    ok = f->append(std::move(n), std::move(v));
  }
  if (!ok) return header_map_full_error().raise();
  Py_RETURN_NONE;
}

PyObject* hm_setdefault(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_fastcall(kSetDefaultSig, args, nargs, kwnames, a)) return nullptr;
  FieldName n;
  if (!header_name_from_py(a[0], &n)) return nullptr;
  Bytes result;
  PendingError err;
  {
    // Presence test, conversion and append are one step: the value is converted under the lock
    // (conversion of a str or bytes runs no Python code).
    WriteFields w(as_map(self));
    HeaderFields& f = *w;
    if (const FieldValue* existing = f.get(n.view())) {
      result = existing->bytes;
    } else {
      FieldValue v;
      if (!header_value_from_py(a[1], &v)) {
        err = PendingError::fetch();
      } else {
        result = v.bytes;
        if (!f.append(std::move(n), std::move(v))) err = header_map_full_error();
      }
    }
  }
  if (!err.empty()) return err.raise();
  return bytes_of(result.view());
}

PyObject* hm_keys(PyObject* self, PyObject*) { return distinct_header_names(as_map(self)); }

PyObject* hm_values(PyObject* self, PyObject*) {
  // The value handles are copied under the lock and the bytes objects made after it.
  Vec<Bytes> values;
  {
    ReadFields f(as_map(self));
    values.reserve(f->size());
    f->for_each([&](const FieldName&, const FieldValue& v) { values.push_back(v.bytes); });
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* b = bytes_of(values[i].view());
    if (b == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), b);
  }
  return list;
}

PyObject* hm_items(PyObject* self, PyObject*) { return header_items_list(as_map(self)); }

PyObject* hm_raw_items(PyObject* self, PyObject*) {
  ReadFields f(as_map(self));
  return build_pairs(*f, ListKind::RawItems, NameSource());
}

PyObject* hm_subscript(PyObject* self, PyObject* name) {
  NameKey key;
  if (!key.from_py(name)) return nullptr;
  {
    ReadFields f(as_map(self));
    if (const FieldValue* v = f->get(key.view())) return bytes_of(v->view());
  }
  return key_error(key.view());
}

int hm_ass_subscript(PyObject* self, PyObject* name, PyObject* value) {
  if (value == nullptr) {
    NameKey key;
    if (!key.from_py(name)) return -1;
    bool removed;
    {
      WriteFields f(as_map(self));
      removed = f->remove(key.view());
    }
    if (!removed) {
      key_error(key.view());
      return -1;
    }
    return 0;
  }
  FieldName n;
  FieldValue v;
  if (!header_name_from_py(name, &n) || !header_value_from_py(value, &v)) return -1;
  bool ok;
  {
    WriteFields f(as_map(self));
    ok = f->set(std::move(n), std::move(v));
  }
  if (!ok) return header_map_full_error().raise_int();
  return 0;
}

Py_ssize_t hm_length(PyObject* self) {
  ReadFields f(as_map(self));
  return static_cast<Py_ssize_t>(f->size());
}

int hm_contains(PyObject* self, PyObject* name) {
  NameKey key;
  if (!key.from_py(name)) {
    PyErr_Clear();
    return 0;
  }
  ReadFields f(as_map(self));
  return f->contains(key.view()) ? 1 : 0;
}

PyObject* hm_iter(PyObject* self) {
  PyObject* names = distinct_header_names(as_map(self));
  if (names == nullptr) return nullptr;
  PyObject* it = PyObject_GetIter(names);
  Py_DECREF(names);
  return it;
}

PyObject* hm_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  if (op == Py_NE) {
    int eq = PyObject_RichCompareBool(self, other, Py_EQ);
    if (eq < 0) return nullptr;
    return PyBool_FromLong(!eq);
  }
  PyTypeObject* hm = header_map_type();
  if (hm == nullptr) return nullptr;
  if (!PyObject_TypeCheck(other, hm)) Py_RETURN_FALSE;
  if (other == self) Py_RETURN_TRUE;
  HeaderMapObject* a = as_map(self);
  HeaderMapObject* b = as_map(other);
  HeaderMapObject* first = a < b ? a : b;
  HeaderMapObject* second = a < b ? b : a;
  bool eq;
  {
    // Each map's lines are filed before its lock is taken, the lower address first.
    ReadFields f1(first);
    ReadFields f2(second);
    eq = f1->equals(*f2);
  }
  return PyBool_FromLong(eq);
}

PyObject* hm_repr(PyObject* self) {
  PyObject* items = header_items_list(as_map(self));
  if (items == nullptr) return nullptr;
  PyObject* r = PyUnicode_FromFormat("HeaderMap(%R)", items);
  Py_DECREF(items);
  return r;
}


PyMethodDef kMethods[] = {
    {"get", CV_FASTCALL(hm_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, name, default=None)\n--\n\n"
     "The first value of the name as bytes, or default when the name is absent."},
    {"get_all", CV_FASTCALL(hm_get_all), METH_FASTCALL | METH_KEYWORDS,
     "get_all($self, name)\n--\n\nEvery value of the name as bytes, in order; [] when absent."},
    {"add", CV_FASTCALL(hm_add), METH_FASTCALL | METH_KEYWORDS,
     "add($self, name, value)\n--\n\nAppends a value, keeping the values already present."},
    {"setdefault", CV_FASTCALL(hm_setdefault), METH_FASTCALL | METH_KEYWORDS,
     "setdefault($self, name, value)\n--\n\n"
     "The first value of the name; when the name is absent, appends value and returns it."},
    CV_NOARGS_METHOD("HeaderMap", "keys", hm_keys,
        "The distinct names as str, in map order."),
    CV_NOARGS_METHOD("HeaderMap", "values", hm_values,
        "Every value as bytes, in map order."),
    CV_NOARGS_METHOD("HeaderMap", "items", hm_items,
        "(name, value) pairs, one per value, names as str, in map order."),
    CV_NOARGS_METHOD("HeaderMap", "raw_items", hm_raw_items,
        "(name, value) pairs with the names as lower-case bytes."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "HeaderMap(init=None)\n--\n\n"
                    "An ordered multi-map of HTTP header fields.\n\n"
                    "Names are stored in lower case and looked up in any case; values are bytes. "
                    "Values of one name are grouped in the order they were added; deleting a "
                    "name moves the last name into its place. init may be a HeaderMap, a dict "
                    "or an iterable of (name, value) pairs, names and values as str or bytes.")},
    {Py_tp_new, reinterpret_cast<void*>(hm_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hm_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(hm_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(hm_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_iter, reinterpret_cast<void*>(hm_iter)},
    {Py_mp_subscript, reinterpret_cast<void*>(hm_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(hm_ass_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(hm_length)},
    {Py_sq_contains, reinterpret_cast<void*>(hm_contains)},
    {0, nullptr},
};

py::OnceCell header_map_cell;

}  // namespace

PyTypeObject* header_map_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(header_map_cell.get([] {
    return py::create_type("HeaderMap", sizeof(HeaderMapObject), py::kFinal, kSlots);
  }));
}

bool header_name_from_py(PyObject* o, FieldName* out) noexcept {
  std::string_view raw;
  if (!text_or_bytes(o, &raw, kBadNameType)) return false;
  auto n = FieldName::parse(raw);
  if (!n) {
    PyErr_SetString(PyExc_ValueError, kBadName);
    return false;
  }
  *out = std::move(*n);
  return true;
}

bool header_value_from_py(PyObject* o, FieldValue* out) noexcept {
  std::string_view raw;
  if (!text_or_bytes(o, &raw, kBadValueType)) return false;
  auto v = FieldValue::parse(raw);
  if (!v) {
    PyErr_SetString(PyExc_ValueError, kBadValue);
    return false;
  }
  *out = std::move(*v);
  return true;
}

bool NameKey::from_py(PyObject* o) noexcept {
  std::string_view raw;
  if (!text_or_bytes(o, &raw, kBadNameType)) return false;
  char* dst = buf_;
  if (raw.size() > sizeof buf_) {
    heap_.resize(raw.size());
    dst = heap_.data();
  }
  if (!http::lower_field_name(raw, dst)) {
    PyErr_SetString(PyExc_ValueError, kBadName);
    return false;
  }
  view_ = std::string_view(dst, raw.size());
  return true;
}

PyObject* field_name_to_py(const FieldName& name) noexcept {
  int idx = name.standard_index();
  if (idx < 0) return ascii_str_of(name.view());
  PyObject* standard = standard_names();
  return standard ? Py_NewRef(PyTuple_GET_ITEM(standard, idx)) : nullptr;
}

HeaderMapObject* extract_header_map(PyObject* arg, const char* param) noexcept {
  PyTypeObject* hm = header_map_type();
  if (hm == nullptr) return nullptr;
  if (!py::arg_instance(arg, hm, param)) return nullptr;
  return as_map(arg);
}

HeaderFields snapshot_header_map(HeaderMapObject* map) noexcept {
  ReadFields f(map);
  return *f;
}

bool arg_header_fields(PyObject* arg, bool none_ok, HeaderFields* out,
                       const char* param) noexcept {
  if (none_ok && (arg == nullptr || arg == Py_None)) return true;
  HeaderMapObject* map = extract_header_map(arg, param);
  if (map == nullptr) return false;
  *out = snapshot_header_map(map);
  return true;
}

PyObject* header_map_from_fields(HeaderFields&& fields) noexcept {
  PyTypeObject* hm = header_map_type();
  if (hm == nullptr) return nullptr;
  return new_map(hm, std::move(fields));
}

PyObject* header_map_of_lines(Bytes head, Vec<h1::HeaderSlot> lines) noexcept {
  PyTypeObject* hm = header_map_type();
  if (hm == nullptr) return nullptr;
  return new_map(hm, std::move(head), std::move(lines));
}

namespace {

// Files a map's pending lines; the caller holds its exclusive lock.
void file_unfiled(MapContent& c) noexcept {
  if (!c.unfiled.load(std::memory_order_relaxed)) return;
  c.fields = h1::file_header_lines(c.head, c.lines);
  // The values share the head's bytes by their own references.
  c.lines = Vec<h1::HeaderSlot>();
  c.head = Bytes();
  c.unfiled.store(false, std::memory_order_release);
}

HeaderMapObject* filed(HeaderMapObject* map) noexcept {
  if (map->content.unfiled.load(std::memory_order_acquire)) {
    ExclusiveGuard g(map->lock);
    file_unfiled(map->content);
  }
  return map;
}

}  // namespace

ReadFields::ReadFields(HeaderMapObject* map) noexcept : map_(filed(map)), guard_(map->lock) {}

WriteFields::WriteFields(HeaderMapObject* map) noexcept : map_(map), guard_(map->lock) {
  file_unfiled(map->content);
}

PendingError header_map_full_error() noexcept {
  return PendingError::value_error(
      "header map is full (its index is at the maximum size of 32768 entries)");
}

PyObject* header_items_list(HeaderMapObject* map) noexcept {
  NameSource names;
  if (!names.init()) return nullptr;
  {
    SharedGuard g(map->lock);
    const MapContent& c = map->content;
    // Under the shared lock the lines cannot be filed meanwhile.
    if (!c.unfiled.load(std::memory_order_relaxed))
      return build_pairs(c.fields, ListKind::Items, names);
    LinesItems r = items_of_lines(c, names);
    if (!r.repeated) return r.list;
  }
  // A name on several lines: its values are grouped in the map, so the lines are filed.
  ReadFields f(map);
  return build_pairs(*f, ListKind::Items, names);
}

PyObject* distinct_header_names(HeaderMapObject* map) noexcept {
  NameSource names;
  if (!names.init()) return nullptr;
  ReadFields f(map);
  return build_names(*f, names);
}

}  // namespace corvale::http_py
