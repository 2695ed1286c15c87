/*
 * Makes two Python functions: one returns the engine's current date value as bytes, the other
 * splits a URL into the four parts needed to open a connection. For the split, the engine parses
 * the URL, the authority text is cut into host and port, and a port that cannot be read there is
 * filled in from the scheme. The parts become a tuple in which None marks what the URL does not
 * give. Failures leave a Python exception set and return null.
 */
#include "src/http/functions.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/http1/date.h"
#include "engine/vocab/uri.h"
#include "src/py/args.h"
#include "src/py/interned.h"
#include "src/py/methods.h"

namespace corvale::http_py {

namespace {

PyObject* http_date(PyObject*, PyObject*) {
  std::optional<http::FieldValue> v = http::current_date_value();
  if (!v) {
    PyErr_SetString(PyExc_ValueError, http::kDateOutOfRangeText.data());
    return nullptr;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v->bytes.data()),
                                   static_cast<Py_ssize_t>(v->bytes.size()));
}

// A port written as decimal 0..65535 with an optional leading "+".
std::optional<uint16_t> explicit_port(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // test. The sign is already gone, so "+65535" still fits, and a lone "+" counts as empty.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The port implied by the scheme, or nothing for a scheme without a known one: "wss" gives 443,
// "ftp" gives none.
std::optional<uint16_t> default_port(const vocab::Uri& u) {
  switch (u.scheme_kind()) {
    case vocab::SchemeKind::Http:
      return 80;
    case vocab::SchemeKind::Https:
      return 443;
    case vocab::SchemeKind::Other: {
      std::string_view s = u.scheme();  // exact text, case-sensitive
      if (s == "http" || s == "ws") return 80;
      if (s == "https" || s == "wss") return 443;
      return std::nullopt;
    }
    case vocab::SchemeKind::None:
      return std::nullopt;
  }
  return std::nullopt;
}

// Bytes that are not valid UTF-8 become lone surrogates instead of raising, so they can be encoded
// back unchanged.
PyObject* str_of(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
}

const py::Param kUrlParam[] = {{"url", true}};
const py::Signature kUriPartsSig("uri_parts()", kUrlParam);

PyObject* uri_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  std::string_view url;
  if (!py::parse_fastcall(kUriPartsSig, args, nargs, kwnames, a) || !py::arg_str(a[0], &url, "url"))
    return nullptr;
  vocab::UriError why;
  std::optional<vocab::Uri> u = vocab::Uri::parse(url, &why);
  if (!u) {
    std::string_view reason = vocab::uri_error_text(why);
    PyErr_Format(PyExc_ValueError, "invalid url %U: %.*s", a[0], static_cast<int>(reason.size()),
                 reason.data());
    return nullptr;
  }

  PyObject* scheme;
  switch (u->scheme_kind()) {
    case vocab::SchemeKind::None:
      scheme = Py_NewRef(Py_None);
      break;
    case vocab::SchemeKind::Http:
      scheme = py::scheme_to_py(0);
      break;
    case vocab::SchemeKind::Https:
      scheme = py::scheme_to_py(1);
      break;
    default:
      scheme = str_of(u->scheme());
  }
  // Nothing else is owned yet, so returning here leaks no reference.
  if (scheme == nullptr) return nullptr;

  std::optional<uint16_t> port;
  std::string_view host_part;
  bool has_authority = u->has_authority();
  if (has_authority) {
    std::string_view auth = u->authority();
    std::size_t colon = auth.rfind(':');
    // For "[::1]" the last colon lies inside the brackets; the text after it, "1]", is no number,
    // so the scheme's default applies.
    if (colon != std::string_view::npos) port = explicit_port(auth.substr(colon + 1));
    std::size_t at = auth.rfind('@');
    host_part = at == std::string_view::npos ? auth : auth.substr(at + 1);
    // The brackets stay on for now because the authority needs them: "user@[::1]:8080" leaves
    // "[::1]" here, which gives host "::1" and authority "[::1]:8080".
    if (!host_part.empty() && host_part[0] == '[') {
      std::size_t close = host_part.find(']');
      if (close != std::string_view::npos) host_part = host_part.substr(0, close + 1);
    } else {
      host_part = host_part.substr(0, host_part.find(':'));
    }
  }
  if (!port) port = default_port(*u);

  PyObject *host = nullptr, *port_obj = nullptr, *authority = nullptr;
  if (has_authority) {
    std::string_view h = host_part;
    while (!h.empty() && h.front() == '[') h.remove_prefix(1);
    while (!h.empty() && h.back() == ']') h.remove_suffix(1);
    host = str_of(h);
  } else {
    host = Py_NewRef(Py_None);
  }
  port_obj = port ? PyLong_FromLong(*port) : Py_NewRef(Py_None);
  if (has_authority && port) {
    authority = PyUnicode_FromFormat("%.*s:%u", static_cast<int>(host_part.size()),
                                     host_part.data(), static_cast<unsigned>(*port));
  } else {
    authority = Py_NewRef(Py_None);
  }
  PyObject* r = (host && port_obj && authority) ? PyTuple_Pack(4, scheme, host, port_obj, authority)
                                                : nullptr;
  // The tuple holds its own references, so the local ones are dropped on success and failure
  // alike; those after the scheme may be null.
  Py_DECREF(scheme);
  Py_XDECREF(host);
  Py_XDECREF(port_obj);
  Py_XDECREF(authority);
  return r;
}

}  // namespace

PyMethodDef kHttpDateDef = CV_NOARGS_FUNCTION(
    "http_date", http_date,
    "The current Date header value (IMF-fixdate, 29 bytes), rendered at most once per second "
    "per thread.");

// The interpreter picks the call convention from the flags, so they must match the real parameters
// of the function, which the cast hides from the compiler.
PyMethodDef kUriPartsDef = {
    "uri_parts",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(uri_parts)),
    METH_FASTCALL | METH_KEYWORDS,
    "uri_parts(url)\n--\n\n"
    "Splits a URL into (scheme, host, port, authority) for dialling: host without IPv6 "
    "brackets, port explicit or the scheme's default, authority as 'host:port'."};

}  // namespace corvale::http_py
