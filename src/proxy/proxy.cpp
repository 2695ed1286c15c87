/*
 * Exposes the engine's proxy selection to Python as two types, one that chooses a proxy and one
 * that describes the choice. The static constructors from_env and from_parts each fill a
 * ProxySettings, and new_matcher turns it into an engine matcher inside a Python object.
 * intercept() then asks that matcher about a URL and clones the chosen entry into a new
 * ProxyIntercept, which can therefore outlive the matcher. No method here changes either engine
 * object once its Python object has been made.
 */
#include "src/proxy/proxy.h"

#include <optional>
#include <string_view>

#include "engine/proxy/matcher.h"
#include "src/py/args.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::proxy_py {

namespace {

using py::str_of;

// ---- ProxyIntercept ---------------------------------------------------------------------------

struct InterceptObject {
  // The object header must come first, since `self` is cast between PyObject* and this struct.
  PyObject_HEAD
  proxy::Intercept d;
};

// The cast is unchecked, so `self` must be a ProxyIntercept; the slots and methods of that type
// ensure this. The reference is good only while `self` lives.
const proxy::Intercept& intercept_of(PyObject* self) {
  return reinterpret_cast<InterceptObject*>(self)->d;
}

// `d` is a C++ object inside Python-allocated memory, so the helper is told which member to
// destroy along with the instance.
void intercept_dealloc(PyObject* self) { py::destroy_instance(self, &InterceptObject::d); }

PyObject* intercept_repr(PyObject* self) {
  // Only the URI, which never holds the user information: credentials stay out of logs.
  String uri = intercept_of(self).uri_text();
  String s("ProxyIntercept(uri=\"");
  for (char c : uri) {
    // A backslash goes before each quote or backslash, so the quoted text has one clear end: a"b
    // is shown as a\"b.
    if (c == '"' || c == '\\') s.push_back('\\');
    s.push_back(c);
  }
  s.append("\")");
  return str_of(s);
}

PyObject* g_uri(PyObject* self, void*) { return str_of(intercept_of(self).uri_text()); }

PyObject* m_basic_auth(PyObject* self, PyObject*) {
  const proxy::ProxyAuth& a = intercept_of(self).auth;
  if (a.kind != proxy::ProxyAuth::Kind::Basic) Py_RETURN_NONE;
  std::string_view v = a.basic.view();
  // Only tab and 0x20 to 0x7E can pass. One other byte, such as a newline or 0xE9 (233 as
  // unsigned), makes the whole result None instead of raising.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) Py_RETURN_NONE;
  return str_of(v);
}

PyObject* m_raw_auth(PyObject* self, PyObject*) {
  const proxy::ProxyAuth& a = intercept_of(self).auth;
  if (a.kind != proxy::ProxyAuth::Kind::Raw) Py_RETURN_NONE;
  py::Ref user(str_of(a.user.view()));
  py::Ref password(str_of(a.password.view()));
  // Either conversion may have failed with the error set. The Ref that did succeed releases its
  // string on return.
  if (!user || !password) return nullptr;
  // The tuple takes its own references, so both Refs can drop theirs as usual.
  return PyTuple_Pack(2, user.get(), password.get());
}

PyMethodDef kInterceptMethods[] = {
    CV_NOARGS_METHOD("ProxyIntercept", "basic_auth", m_basic_auth,
                     "The Basic Proxy-Authorization value for an http or https proxy whose URL "
                     "carried user information, else None."),
    CV_NOARGS_METHOD("ProxyIntercept", "raw_auth", m_raw_auth,
                     "(user, password) for a SOCKS proxy whose URL carried user information, "
                     "else None."),
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes `uri` read-only.
PyGetSetDef kInterceptGetters[] = {
    {"uri", g_uri, nullptr,
     "The proxy URL as scheme://host[:port]/, user information stripped.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kInterceptSlots[] = {
    {Py_tp_doc, const_cast<char*>("A selected proxy: its URL, plus any credentials parsed from "
                                  "the user information of the proxy URL.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(intercept_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(intercept_repr)},
    {Py_tp_methods, kInterceptMethods},
    {Py_tp_getset, kInterceptGetters},
    {0, nullptr},
};

py::OnceCell intercept_type_cell;

// ---- ProxyMatcher -----------------------------------------------------------------------------

struct MatcherObject {
  PyObject_HEAD
  proxy::Matcher d;
};

void matcher_dealloc(PyObject* self) { py::destroy_instance(self, &MatcherObject::d); }

// Common end of from_env and from_parts. The type is fetched first, so a failure there returns
// before a matcher is built. The matcher is then moved into the new object, and a null from
// new_instance passes through the cast.
PyObject* new_matcher(const proxy::ProxySettings& s) {
  PyTypeObject* t = proxy_matcher_type();
  if (t == nullptr) return nullptr;
  proxy::Matcher m = proxy::build_matcher(s);
  MatcherObject* o = py::new_instance(t, &MatcherObject::d, static_cast<proxy::Matcher&&>(m));
  return reinterpret_cast<PyObject*>(o);
}

// The value of one variable as bytes (none when absent), read from os.environb: the
// interpreter's mapping of the environment (the one os.environ and urllib use), whose reads are
// serialised with its writers by the mapping's own lock. The C library's getenv is not: a
// thread that sets a variable through os.environ meanwhile may free the array getenv walks.
// Variables changed behind the interpreter's back (a bare putenv) are not seen.
bool env_lookup(PyObject* environb, const char* name, py::Ref* out) {
  // environb has bytes keys, so a str key would not match.
  py::Ref key(PyBytes_FromString(name));
  if (!key) return false;
  PyObject* v = nullptr;
  // An absent variable is no error: `v` stays null, `out` becomes empty and the function returns
  // true. False is left for real failures, with the exception set.
  if (PyMapping_GetOptionalItem(environb, key.get(), &v) < 0) return false;
  *out = py::Ref(v);
  if (v != nullptr && !PyBytes_Check(v)) *out = py::Ref();  // not the environment's own form
  return true;
}

// Keeps an unset variable (nullopt) apart from one set to an empty string (an empty view). The
// view points into the bytes object, so `r` must outlive it.
std::optional<std::string_view> bytes_view(const py::Ref& r) {
  if (!r) return std::nullopt;
  return std::string_view(PyBytes_AS_STRING(r.get()),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(r.get())));
}

PyObject* m_from_env(PyObject*, PyObject*) {
  py::Ref os(PyImport_ImportModule("os"));
  if (!os) return nullptr;
  // Python provides os.environb only where the environment is natively bytes. Elsewhere, as on
  // Windows, this raises AttributeError, which goes to the caller.
  py::Ref environb(PyObject_GetAttrString(os.get(), "environb"));
  if (!environb) return nullptr;

  proxy::ProxySettings s;
  py::Ref cgi;
  if (!env_lookup(environb.get(), "REQUEST_METHOD", &cgi)) return nullptr;
  // Presence alone counts: REQUEST_METHOD set to an empty string still marks a CGI context.
  s.is_cgi = static_cast<bool>(cgi);
  struct Pair {
    const char *upper, *lower;
    String proxy::ProxySettings::*field;
  };
  // Each row ties both spellings to the settings field they fill, so a further variable needs only
  // a row here.
  static const Pair kPairs[] = {
      {"ALL_PROXY", "all_proxy", &proxy::ProxySettings::all},
      {"HTTP_PROXY", "http_proxy", &proxy::ProxySettings::http},
      {"HTTPS_PROXY", "https_proxy", &proxy::ProxySettings::https},
      {"NO_PROXY", "no_proxy", &proxy::ProxySettings::no},
  };
  for (const Pair& p : kPairs) {
    py::Ref upper, lower;
    if (!env_lookup(environb.get(), p.upper, &upper) ||
        !env_lookup(environb.get(), p.lower, &lower))
      return nullptr;
    // The choice is stored as a String because the views end with `upper` and `lower`, which are
    // released after each pass.
    s.*p.field = String(proxy::pick_env_value(bytes_view(upper), bytes_view(lower)));
  }
  return new_matcher(s);
}

// The order must match `fields` in m_from_parts, which pairs names and fields by index.
const py::Param kFromPartsParams[] = {
    {"all", false, true},
    {"http", false, true},
    {"https", false, true},
    {"no", false, true},
};
const py::Signature kFromPartsSig("ProxyMatcher.from_parts()", kFromPartsParams);

PyObject* m_from_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!py::parse_fastcall(kFromPartsSig, args, nargs, kwnames, a)) return nullptr;
  proxy::ProxySettings s;
  String* fields[4] = {&s.all, &s.http, &s.https, &s.no};
  for (int i = 0; i < 4; ++i) {
    // An omitted argument is null here and an explicit None is Py_None; both leave the field as it
    // was made. With only http given, just a[1] gets past this line and fills s.http.
    if (a[i] == nullptr || a[i] == Py_None) continue;
    std::string_view v;
    if (!py::arg_str(a[i], &v, kFromPartsParams[i].name)) return nullptr;
    *fields[i] = String(v);
  }
  return new_matcher(s);
}

const py::Param kInterceptParams[] = {{"url", true}};
const py::Signature kInterceptSig("ProxyMatcher.intercept()", kInterceptParams);

PyObject* m_intercept(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  PyObject* a[1];
  std::string_view url;
  // The order matters: a[0] is filled only once parse_fastcall has succeeded. `url` borrows the
  // text of the argument, which the caller keeps alive during the call.
  if (!py::parse_fastcall(kInterceptSig, args, nargs, kwnames, a) ||
      !py::arg_str(a[0], &url, "url"))
    return nullptr;
  const proxy::Intercept* chosen = reinterpret_cast<MatcherObject*>(self)->d.select(url);
  // Null means that no proxy applies, which is a normal answer and not an error.
  if (chosen == nullptr) Py_RETURN_NONE;
  PyTypeObject* t = proxy_intercept_type();
  if (t == nullptr) return nullptr;
  return reinterpret_cast<PyObject*>(
      py::new_instance(t, &InterceptObject::d, proxy::clone_intercept(*chosen)));
}

// The two constructors are static and so ignore their first argument. In the doc strings, the part
// before the "--" line is what Python reads as the text signature, so its layout must stay exact.
PyMethodDef kMatcherMethods[] = {
    CV_NOARGS_STATIC("ProxyMatcher", "from_env", m_from_env,
                     "A matcher built from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, "
                     "ALL_PROXY/all_proxy and NO_PROXY/no_proxy, the upper-case variable "
                     "preferred. In a CGI context (REQUEST_METHOD set) nothing is proxied."),
    {"from_parts", CV_FASTCALL(m_from_parts), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_parts(*, all=None, http=None, https=None, no=None)\n--\n\n"
     "A matcher built from proxy URLs: http and https for their schemes, all as the fallback "
     "for both, no as the NO_PROXY list. An empty or omitted value means unset."},
    {"intercept", CV_FASTCALL(m_intercept), METH_FASTCALL | METH_KEYWORDS,
     "intercept($self, url)\n--\n\n"
     "The ProxyIntercept for the destination url, or None: on a NO_PROXY bypass, for a scheme "
     "other than http and https, without a host, or when url does not parse."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kMatcherSlots[] = {
    {Py_tp_doc, const_cast<char*>("Selects the proxy for a destination URL.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(matcher_dealloc)},
    {Py_tp_methods, kMatcherMethods},
    {0, nullptr},
};

py::OnceCell matcher_type_cell;

}  // namespace

// Creates the type on first use and returns it borrowed, or null with the error set. The size
// passed must be that of the whole struct, so that each instance has room for the engine object
// after the header.
PyTypeObject* proxy_matcher_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(matcher_type_cell.get([] {
    return py::create_type("ProxyMatcher", sizeof(MatcherObject), py::kFinal, kMatcherSlots);
  }));
}

PyTypeObject* proxy_intercept_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(intercept_type_cell.get([] {
    return py::create_type("ProxyIntercept", sizeof(InterceptObject), py::kFinal,
                           kInterceptSlots);
  }));
}

}  // namespace corvale::proxy_py
