// H2Codec. Every method converts its arguments first. The methods that touch state take the
// codec lock once for their whole engine work; Python results (event lists, bytes) are built and
// errors raised after it is released. The header serializers copy their HeaderMap and build the
// HEADERS record before the lock: only the HPACK encoding, which must follow the encoder's
// table order, runs under it. Static methods and the stateless serializers take no lock.
#include "src/h2/codec.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/base/alloc.h"
#include "engine/base/bytes.h"
#include "engine/http2/frame.h"
#include "engine/http2/frame_decoder.h"
#include "engine/http2/frame_encoder.h"
#include "engine/http2/hpack_encoder.h"
#include "engine/http2/outbound_heads.h"
#include "engine/vocab/method.h"
#include "src/errors/errors.h"
#include "src/h2/events.h"
#include "src/http/header_map.h"
#include "src/py/args.h"
#include "src/py/lock.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/pending_error.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::h2_py {

namespace {

using h2::OutboundError;
using py::LockGuard;
using py::PendingError;

// The largest encoder table a peer's SETTINGS_HEADER_TABLE_SIZE can make us use.
constexpr uint32_t kSendHeaderTableCap = 4096;

// The engine side of one codec, kept in a struct of its own so that codec_new and codec_dealloc
// can name it with a single member pointer, &CodecObject::st. The receiving half (codec) and the
// sending half (encoder, send_max_frame_size) share nothing here except the lock that guards them.
struct State {
  h2::Codec codec;  // no preface expected: receive() never consumes one
  // Holds the HPACK table the peer's decoder mirrors, so its state depends on each block encoded
  // so far. Only encode_block and apply_send_header_table_size touch it, both under the lock.
  h2::hpack::HpackEncoder encoder;
  // Stays at the protocol default until set_send_max_frame_size is called; encode_block and
  // m_serialize_data read it under the lock, so a change counts from the next frame made.
  uint64_t send_max_frame_size = h2::kDefaultMaxFrameSize;
};

// The Python object's memory layout. PyObject_HEAD has to stay first, or the cast in as_codec
// would no longer be valid. `lock` guards everything in `st`, while role_client lies outside both.
struct CodecObject {
  PyObject_HEAD
  py::ObjLock lock;
  bool role_client;  // set by the constructor, read without the lock
  State st;
};

// An unchecked cast: it relies on Python calling the methods and getters of this type only with
// instances of it.
CodecObject* as_codec(PyObject* o) { return reinterpret_cast<CodecObject*>(o); }

PyObject* bytes_of(const BytesMut& b) { return py::bytes_of(b.view()); }

// Turns an engine refusal into the pending Python exception. The result is returned directly as a
// method's failure value; frame_size_in_range ignores it and reports through its bool instead.
PyObject* raise(const OutboundError& e) { return errors::outbound_error_to_py(e).raise(); }

// The bytes of a writer's output, or its refusal raised.
PyObject* written(const std::optional<OutboundError>& e, const BytesMut& out) {
  // A refusal wins over whatever `out` holds, so Python sees either a whole frame or an exception,
  // not a partial frame.
  if (e) return raise(*e);
  return bytes_of(out);
}

// An omitted argument arrives as null and counts as success without writing `*out`. Callers must
// therefore initialise the bool to its default first, as they do with `end_stream = false`.
bool opt_bool(PyObject* o, bool* out, const char* param) {
  return o == nullptr || py::arg_bool(o, out, param);
}

// A HeaderMap argument or None, copied under the map's own lock.
bool opt_fields(PyObject* o, http::HeaderFields* out, const char* param) {
  return http_py::arg_header_fields(o, true, out, param);
}

// Appends one code point as UTF-8. U+20AC, for example, takes n = 3: the loop writes 0xAC, then
// 0x82, which leaves ch = 2, and the lead byte becomes 0xE0 | 2 = 0xE2, giving E2 82 AC.
// Surrogates are not rejected here, so the caller must not pass them.
void append_utf8(String& s, Py_UCS4 ch) {
  if (ch < 0x80) {
    s += static_cast<char>(ch);
    return;
  }
  // Indexed by sequence length. Entries 0 and 1 are only padding, because n is 2, 3 or 4 by the
  // time the table is read.
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  char b[4];
  // The limits are exclusive: 0x7FF still fits two bytes, 0x800 needs three, 0xFFFF is the last
  // with three and 0x10000 the first with four.
  int n = ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
  // Fills the continuation bytes from the last one back, six bits each. The shifts leave in ch
  // just the high bits that belong in the lead byte, so b[0] can only be set after the loop.
  for (int i = n - 1; i > 0; --i, ch >>= 6) b[i] = static_cast<char>(0x80 | (ch & 0x3F));
  b[0] = static_cast<char>(kLead[n] | ch);
  // The length is passed explicitly because b has no terminating zero.
  s.append(b, n);
}

}  // namespace

// Raises ValueError with the refused role in double quotes and returns null for the caller to pass
// on. Quotes, backslashes and control characters are escaped, so the role a"b shows up as "a\"b".
// `role` must be a non-null str. codec_new meets that, since an omitted role becomes "client" and
// does not get here.
PyObject* raise_role_error(PyObject* role) noexcept {
  String q = "\"";
  // A str read by arg_str already: canonical, and encodable as UTF-8.
  Py_ssize_t n = PyUnicode_GET_LENGTH(role);
  // Walks code points, not bytes, so that each character is judged and escaped as a whole.
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_READ_CHAR(role, i);
    char buf[16];
    // Inside this switch `continue` moves the for loop on to the next character, so an escaped one
    // skips the printable test below; only `default` breaks out to reach it.
    switch (ch) {
      case '"': q += "\\\""; continue;
      case '\\': q += "\\\\"; continue;
      case '\n': q += "\\n"; continue;
      case '\r': q += "\\r"; continue;
      case '\t': q += "\\t"; continue;
      // A raw zero byte would end the message early, because q is handed to PyErr_Format as a C
      // string.
      case '\0': q += "\\0"; continue;
      default: break;
    }
    if (Py_UNICODE_ISPRINTABLE(ch)) {
      append_utf8(q, ch);
    } else {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(ch));
      q += buf;
    }
  }
  q += '"';
  // PyErr_Format decodes a %s argument as UTF-8, which is why the kept characters were appended in
  // that encoding.
  PyErr_Format(PyExc_ValueError, "role must be 'client' or 'server', got %s", q.c_str());
  return nullptr;
}

namespace {

// ---- construction ------------------------------------------------------------------------------

const py::Param kNewParams[] = {{"role", false}};
// The bool after a parameter's name says whether it is required. An optional one that was not
// passed leaves a null in the parsed array, and the code that follows tests for it.
const py::Signature kNewSig("H2Codec()", kNewParams);

// Does all argument checks before allocating, so a bad role leaves no half-built object to undo.
// The new object becomes visible to other threads only by being returned, which is why the fields
// can be filled without the lock.
PyObject* codec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  // The default applies when no role is passed. The view does not own its text: after parsing it
  // refers to the caller's str, which the call's arguments keep alive until role_client is set.
  std::string_view role = "client";
  if (!py::parse_tuple(kNewSig, args, kwargs, a)) return nullptr;
  if (a[0] && !py::arg_str(a[0], &role, "role")) return nullptr;
  // The comparison is exact, so "Client" or an empty string is refused.
  if (role != "client" && role != "server") return raise_role_error(a[0]);
  auto* self = py::new_instance(type, &CodecObject::st);
  if (self == nullptr) return nullptr;
  // The memory comes from Python's allocation and no CodecObject constructor runs, so the lock is
  // constructed in place here. This must happen before a method can use the object.
  new (&self->lock) py::ObjLock();
  self->role_client = role == "client";
  return reinterpret_cast<PyObject*>(self);
}

// The counterpart of codec_new: it names the same member, so the engine state set up there is
// destroyed along with the object.
void codec_dealloc(PyObject* self) { py::destroy_instance(self, &CodecObject::st); }

// Needs no lock, because the flag is written once in codec_new, before the object is handed out,
// and not changed afterwards.
PyObject* g_role_client(PyObject* self, void*) { return py::bool_of(as_codec(self)->role_client); }

// ---- receiving ---------------------------------------------------------------------------------

const py::Param kDataParam[] = {{"data", true}};
// The three signatures share one parameter list and differ in the name they carry, so an argument
// error can name the method that was called.
const py::Signature kReceiveSig("H2Codec.receive()", kDataParam);
const py::Signature kFeedPrefaceSig("H2Codec.feed_preface()", kDataParam);
const py::Signature kMatchPrefaceSig("H2Codec.match_preface()", kDataParam);

// Takes no LockGuard itself: receive_batch is given the lock together with the engine codec and
// does the locked part, so locking here as well would nest the two. `data` is a view into the
// caller's object, which the call's arguments keep alive for the duration.
PyObject* m_receive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  std::string_view data;
  if (!py::parse_fastcall(kReceiveSig, args, nargs, kwnames, a) ||
      !py::arg_bytes(a[0], &data, "data"))
    return nullptr;
  CodecObject* c = as_codec(self);
  return receive_batch(c->lock, c->st.codec, data);
}

// Maps the three outcomes to True, False and None for both preface methods. None and False are
// both falsy in Python, so callers have to test for None explicitly: b"PRI" is a beginning of the
// preface and gives None, b"GET" can no longer match and gives False.
PyObject* preface_result(h2::PrefaceResult r) {
  switch (r) {
    case h2::PrefaceResult::Complete: return py::bool_of(true);
    case h2::PrefaceResult::Mismatch: return py::bool_of(false);
    case h2::PrefaceResult::NeedMore: break;
  }
  Py_RETURN_NONE;
}

// The stateful preface check: what the codec has collected carries over between calls, so a caller
// passes only the new bytes each time, unlike with match_preface.
PyObject* m_feed_preface(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* a[1];
  std::string_view data;
  if (!py::parse_fastcall(kFeedPrefaceSig, args, nargs, kwnames, a) ||
      !py::arg_bytes(a[0], &data, "data"))
    return nullptr;
  CodecObject* c = as_codec(self);
  h2::PrefaceResult r;
  {
    // The block limits the lock to the engine call. The outcome is a plain enum copied out, so the
    // Python object is made without the lock.
    LockGuard g(c->lock);
    r = c->st.codec.feed_preface(data);
  }
  return preface_result(r);
}

// Keeps nothing between calls, so the caller has to pass everything received so far, from the
// first byte, each time.
PyObject* m_match_preface(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  std::string_view data;
  if (!py::parse_fastcall(kMatchPrefaceSig, args, nargs, kwnames, a) ||
      !py::arg_bytes(a[0], &data, "data"))
    return nullptr;
  return preface_result(h2::match_preface(data));
}

// The count is a snapshot: another thread's receive or feed_preface may change it as soon as the
// lock is released.
PyObject* m_buffered(PyObject* self, PyObject*) {
  CodecObject* c = as_codec(self);
  std::size_t n;
  {
    LockGuard g(c->lock);
    n = c->st.codec.buffered();
  }
  return PyLong_FromSize_t(n);
}

// ---- static checks -----------------------------------------------------------------------------

const py::Param kHeadersParam[] = {{"headers", true}};
const py::Signature kCheckSendSig("H2Codec.check_send_headers()", kHeadersParam);

// Looks at the fields in place through ReadFields, without the copy the serializers make, since
// nothing is kept after the check. The refusal is held in `e` as an engine value, so the Python
// exception is created only after the inner block has let go of the map.
PyObject* m_check_send_headers(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kCheckSendSig, args, nargs, kwnames, a)) return nullptr;
  http_py::HeaderMapObject* map = http_py::extract_header_map(a[0], "headers");
  if (map == nullptr) return nullptr;
  std::optional<OutboundError> e;
  {
    http_py::ReadFields f(map);
    e = h2::check_connection_headers(*f);
  }
  if (e) return raise(*e);
  Py_RETURN_NONE;
}

const py::Param kMethodParam[] = {{"method", true}};
const py::Signature kMethodIsHeadSig("H2Codec.method_is_head()", kMethodParam);

// A name that Method::parse refuses gives False and no exception; only a bad argument raises.
PyObject* m_method_is_head(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  std::string_view method;
  if (!py::parse_fastcall(kMethodIsHeadSig, args, nargs, kwnames, a) ||
      !py::arg_str(a[0], &method, "method"))
    return nullptr;
  std::optional<vocab::Method> m = vocab::Method::parse(method);
  return py::bool_of(m && m->is(vocab::MethodKind::Head));
}

const py::Param kStreamIdParam[] = {{"stream_id", true}};
const py::Signature kIsClientSig("H2Codec.is_client_initiated()", kStreamIdParam);

PyObject* m_is_client_initiated(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  PyObject* a[1];
  uint32_t sid;
  if (!py::parse_fastcall(kIsClientSig, args, nargs, kwnames, a) ||
      !py::arg_int<uint32_t>(a[0], &sid, "stream_id"))
    return nullptr;
  // Validity comes before the parity test. Stream ids have 31 bits in HTTP/2, so 0x80000001 has to
  // raise even though it is odd.
  if (!h2::stream_id_valid(sid))
    return raise(OutboundError::of(OutboundError::Kind::StreamIdTooLarge));
  return py::bool_of(h2::is_client_initiated(sid));
}

// ---- setters -----------------------------------------------------------------------------------

const py::Param kValParam[] = {{"val", true}};

// On false the Python error is already set, so the caller just returns null. 16384 passes, while
// 16383 raises with that number in the error.
bool frame_size_in_range(uint32_t val) {
  if (h2::max_frame_size_valid(val)) return true;
  OutboundError e = OutboundError::of(OutboundError::Kind::MaxFrameSizeRange);
  // The refused number travels in the error record so that it is available to the exception raised
  // from it.
  e.value = val;
  raise(e);
  return false;
}

// A setter: converts its one u32 argument `val`, checks a frame size when asked, and applies it
// under the lock.
template <const py::Signature& Sig, bool IsFrameSize, void (*Apply)(State&, uint32_t)>
PyObject* setter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  uint32_t val;
  if (!py::parse_fastcall(Sig, args, nargs, kwnames, a) ||
      !py::arg_int<uint32_t>(a[0], &val, "val"))
    return nullptr;
  // Runs before the lock and before Apply, so a refused size leaves the old limit in force.
  // IsFrameSize is a template constant: the table-size and list-size setters accept the whole u32
  // range.
  if (IsFrameSize && !frame_size_in_range(val)) return nullptr;
  CodecObject* c = as_codec(self);
  // Held to the end of the function, which is harmless here because only the None singleton is
  // returned after Apply.
  LockGuard g(c->lock);
  Apply(c->st, val);
  Py_RETURN_NONE;
}

// The peer's value is an upper bound, so using less is allowed: 65536 becomes 4096, 1024 stays
// 1024, and 0 leaves the encoder without a dynamic table. It has to go through the encoder,
// because the peer's decoder must learn of the change in the next block.
void apply_send_header_table_size(State& st, uint32_t v) {
  st.encoder.update_max_size(std::min(v, kSendHeaderTableCap));
}
// The receiving direction: this limits the decoder's table, not the encoder's. The caller picks
// the moment, which should be when the setting has come into force for the peer.
void apply_recv_header_table_size(State& st, uint32_t v) { st.codec.set_recv_header_table_size(v); }
void apply_max_recv_frame_size(State& st, uint32_t v) { st.codec.set_max_recv_frame_size(v); }
void apply_max_header_list_size(State& st, uint32_t v) { st.codec.set_max_header_list_size(v); }
void apply_send_max_frame_size(State& st, uint32_t v) { st.send_max_frame_size = v; }

// Each setter needs its own signature object because `setter` takes it as a template argument,
// which also puts the right method name into argument errors.
const py::Signature kSetSendTableSig("H2Codec.set_send_header_table_size()", kValParam);
const py::Signature kSetRecvTableSig("H2Codec.set_recv_header_table_size()", kValParam);
const py::Signature kSetRecvFrameSig("H2Codec.set_max_recv_frame_size()", kValParam);
const py::Signature kSetListSig("H2Codec.set_max_header_list_size()", kValParam);
const py::Signature kSetSendFrameSig("H2Codec.set_send_max_frame_size()", kValParam);

// ---- header blocks -----------------------------------------------------------------------------

// Encodes a built record under the lock: the encoder's table changes in the order the blocks
// must reach the peer.
PyObject* encode_block(CodecObject* c, h2::HeadersFrame&& frame) {
  // Lives outside the locked block so that the bytes object can be built from it after the lock is
  // released.
  BytesMut out;
  {
    LockGuard g(c->lock);
    // Reports no refusal, since the build step has already made its checks before the lock; a
    // refused head therefore leaves the encoder's table untouched. A block longer than the send
    // limit continues in CONTINUATION frames: 40000 encoded bytes with a limit of 16384 need at
    // least three frames.
    h2::encode_header_block_frames(std::move(frame), c->st.encoder, c->st.send_max_frame_size,
                                   out);
  }
  return bytes_of(out);
}

const py::Param kRequestParams[] = {
    {"stream_id", true}, {"method", true},          {"target", true},
    {"headers", false},  {"end_stream", false},     {"scheme", false, true},
    {"authority", false, true},
};
// The third value, set for scheme and authority, makes them keyword-only, matching the `*` in the
// method's docstring.
const py::Signature kRequestSig("H2Codec.serialize_request_headers()", kRequestParams);

// Works in three steps: convert the arguments and copy the map, build a checked HEADERS record,
// then let encode_block compress it under the lock. Only the last step depends on the codec, so a
// failure in the first two changes nothing in it.
PyObject* m_serialize_request_headers(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  PyObject* a[7];
  uint32_t sid;
  std::string_view method, target;
  http::HeaderFields fields;
  bool end_stream = false;
  // Optional, so that a missing or None scheme or authority stays distinct from an empty string.
  std::optional<std::string_view> scheme, authority;
  // The chain stops at the first conversion that fails, with its error set, so arguments are
  // checked from left to right and one exception is raised.
  if (!py::parse_fastcall(kRequestSig, args, nargs, kwnames, a) ||
      !py::arg_int<uint32_t>(a[0], &sid, "stream_id") || !py::arg_str(a[1], &method, "method") ||
      !py::arg_str(a[2], &target, "target") || !opt_fields(a[3], &fields, "headers") ||
      !opt_bool(a[4], &end_stream, "end_stream") || !py::arg_opt_str(a[5], &scheme, "scheme") ||
      !py::arg_opt_str(a[6], &authority, "authority"))
    return nullptr;
  h2::HeadersFrame frame;
  // A value in `e` means refusal; `frame` is used only when there is none. `fields` is moved in,
  // so it must not be read after this call.
  if (auto e = h2::build_request_headers(sid, method, target, std::move(fields),
                                         end_stream ? h2::kFlagEndStream : 0, scheme, authority,
                                         &frame))
    return raise(*e);
  return encode_block(as_codec(self), std::move(frame));
}

const py::Param kResponseParams[] = {
    {"stream_id", true},    {"status", true},     {"headers", false},
    {"end_stream", false},  {"auto_date", false},
};
const py::Signature kResponseSig("H2Codec.serialize_response_headers()", kResponseParams);

// Follows the same three steps as the request head, with a status in place of method and target.
PyObject* m_serialize_response_headers(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  PyObject* a[5];
  uint32_t sid;
  uint16_t status;
  http::HeaderFields fields;
  bool end_stream = false, auto_date = false;
  if (!py::parse_fastcall(kResponseSig, args, nargs, kwnames, a) ||
      !py::arg_int<uint32_t>(a[0], &sid, "stream_id") ||
      !py::arg_int<uint16_t>(a[1], &status, "status") || !opt_fields(a[2], &fields, "headers") ||
      !opt_bool(a[3], &end_stream, "end_stream") || !opt_bool(a[4], &auto_date, "auto_date"))
    return nullptr;
  h2::HeadersFrame frame;
  // auto_date is settled here, while the record is built, so that an added date field is
  // compressed with the others in the same block.
  if (auto e = h2::build_response_headers(sid, status, std::move(fields),
                                          end_stream ? h2::kFlagEndStream : 0, auto_date, &frame))
    return raise(*e);
  return encode_block(as_codec(self), std::move(frame));
}

const py::Param kTrailersParams[] = {{"stream_id", true}, {"trailers", true}};
// There is no end_stream parameter, because a trailer block always ends its stream.
const py::Signature kTrailersSig("H2Codec.serialize_trailers()", kTrailersParams);

PyObject* m_serialize_trailers(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[2];
  uint32_t sid;
  if (!py::parse_fastcall(kTrailersSig, args, nargs, kwnames, a) ||
      !py::arg_int<uint32_t>(a[0], &sid, "stream_id"))
    return nullptr;
  http_py::HeaderMapObject* map = http_py::extract_header_map(a[1], "trailers");
  if (map == nullptr) return nullptr;
  h2::HeadersFrame frame;
  // The map is copied before encode_block takes the codec lock, so the two locks are not held
  // together and later changes to the map cannot reach this block.
  if (auto e = h2::build_trailers(sid, http_py::snapshot_header_map(map), &frame)) return raise(*e);
  return encode_block(as_codec(self), std::move(frame));
}

// ---- the other frames --------------------------------------------------------------------------

const py::Param kSerializeDataParams[] = {
    {"stream_id", true}, {"data", true}, {"end_stream", false}};
const py::Signature kSerializeDataSig("H2Codec.serialize_data()", kSerializeDataParams);

// Writes a single frame and does not split. With a limit of 16384, 20000 bytes raise, and the
// caller has to cut them itself, for example into 16384 and 3616, setting end_stream only on the
// last piece.
PyObject* m_serialize_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* a[3];
  uint32_t sid;
  std::string_view data;
  bool end_stream = false;
  if (!py::parse_fastcall(kSerializeDataSig, args, nargs, kwnames, a) ||
      !py::arg_int<uint32_t>(a[0], &sid, "stream_id") || !py::arg_bytes(a[1], &data, "data") ||
      !opt_bool(a[2], &end_stream, "end_stream"))
    return nullptr;
  CodecObject* c = as_codec(self);
  BytesMut out;
  std::optional<OutboundError> e;
  {
    // The lock is needed for send_max_frame_size, which a setter may change in another thread;
    // DATA frames do not involve the HPACK encoder.
    LockGuard g(c->lock);
    e = h2::encode_data_frame(c->st.send_max_frame_size, sid, data,
                              end_stream ? h2::kFlagEndStream : 0, out);
  }
  return written(e, out);
}

const py::Param kSettingsParams[] = {
    {"header_table_size", false, true},      {"enable_push", false, true},
    {"max_concurrent_streams", false, true}, {"initial_window_size", false, true},
    {"max_frame_size", false, true},         {"max_header_list_size", false, true},
};
// All six parameters are optional and keyword-only, so each value is named at the call and cannot
// be swapped with another by position.
const py::Signature kSettingsSig("H2Codec.serialize_settings()", kSettingsParams);

// Uses no codec state, hence the unnamed self and no lock. Writing a setting here only announces
// it; the matching setter has to be called separately to apply it.
PyObject* m_serialize_settings(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[6];
  std::optional<uint32_t> header_table_size, max_concurrent_streams, initial_window_size,
      max_frame_size, max_header_list_size;
  // Three states are needed: push enabled, push disabled, and the setting left out of the frame. A
  // plain bool would lose the last.
  std::optional<bool> enable_push;
  if (!py::parse_fastcall(kSettingsSig, args, nargs, kwnames, a) ||
      !py::arg_opt_int(a[0], &header_table_size, "header_table_size"))
    return nullptr;
  // Omitted and None are treated alike and leave enable_push empty, as arg_opt_int does for the
  // numeric settings.
  if (a[1] && a[1] != Py_None) {
    bool v;
    if (!py::arg_bool(a[1], &v, "enable_push")) return nullptr;
    enable_push = v;
  }
  if (!py::arg_opt_int(a[2], &max_concurrent_streams, "max_concurrent_streams") ||
      !py::arg_opt_int(a[3], &initial_window_size, "initial_window_size") ||
      !py::arg_opt_int(a[4], &max_frame_size, "max_frame_size") ||
      !py::arg_opt_int(a[5], &max_header_list_size, "max_header_list_size"))
    return nullptr;
  BytesMut out;
  auto e = h2::encode_settings_checked(header_table_size, enable_push, max_concurrent_streams,
                                       initial_window_size, max_frame_size, max_header_list_size,
                                       out);
  return written(e, out);
}

// An acknowledgement must have an empty payload, so just the 9-byte frame header is written; with
// no values to check, the plain encoder is used and there is no refusal to handle.
PyObject* m_serialize_settings_ack(PyObject*, PyObject*) {
  h2::Settings ack;
  ack.ack = true;
  BytesMut out;
  h2::encode_settings_frame(ack, out);
  return bytes_of(out);
}

const py::Param kWindowUpdateParams[] = {{"stream_id", true}, {"increment", true}};
// The order of the two parameters matters to stream_frame below, which takes the first as the
// stream id and the second as the frame's value.
const py::Signature kWindowUpdateSig("H2Codec.serialize_window_update()", kWindowUpdateParams);
const py::Param kRstStreamParams[] = {{"stream_id", true}, {"error_code", true}};
const py::Signature kRstStreamSig("H2Codec.serialize_rst_stream()", kRstStreamParams);

// A frame of a stream id and one more u32 (WINDOW_UPDATE, RST_STREAM).
template <const py::Signature& Sig,
          std::optional<OutboundError> (*Encode)(uint64_t, uint32_t, BytesMut&) noexcept>
PyObject* stream_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Parameter names for the conversion errors come from Sig, so one body reports "increment" for
  // one frame and "error_code" for the other.
  PyObject* a[2];
  uint32_t sid, value;
  if (!py::parse_fastcall(Sig, args, nargs, kwnames, a) ||
      !py::arg_int<uint32_t>(a[0], &sid, Sig.params[0].name) ||
      !py::arg_int<uint32_t>(a[1], &value, Sig.params[1].name))
    return nullptr;
  BytesMut out;
  // Encode fills `out` within the argument list. This works because `written` takes `out` by
  // reference and reads it only once the call has finished; passing it by value could copy it
  // while still empty.
  return written(Encode(sid, value, out), out);
}

const py::Param kPayloadParam[] = {{"payload", true}};
const py::Signature kPingSig("H2Codec.serialize_ping()", kPayloadParam);
const py::Signature kPingAckSig("H2Codec.serialize_ping_ack()", kPayloadParam);

// The body of both ping methods; they differ only in the signature and the ACK flag. The payload's
// length is not checked here: the encoder's refusal comes back through `written` as an exception.
PyObject* ping(const py::Signature& sig, bool ack, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  PyObject* a[1];
  std::string_view payload;
  if (!py::parse_fastcall(sig, args, nargs, kwnames, a) ||
      !py::arg_bytes(a[0], &payload, "payload"))
    return nullptr;
  BytesMut out;
  return written(h2::encode_ping_frame(payload, ack, out), out);
}

PyObject* m_serialize_ping(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ping(kPingSig, false, args, nargs, kwnames);
}
PyObject* m_serialize_ping_ack(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return ping(kPingAckSig, true, args, nargs, kwnames);
}

const py::Param kGoAwayParams[] = {
    {"last_stream_id", true}, {"error_code", true}, {"debug_data", false}};
const py::Signature kGoAwaySig("H2Codec.serialize_go_away()", kGoAwayParams);

PyObject* m_serialize_go_away(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* a[3];
  uint32_t last, code;
  // Starts as an empty view, which is what the encoder gets when debug_data is omitted or None.
  std::string_view debug;
  if (!py::parse_fastcall(kGoAwaySig, args, nargs, kwnames, a) ||
      !py::arg_int<uint32_t>(a[0], &last, "last_stream_id") ||
      !py::arg_int<uint32_t>(a[1], &code, "error_code"))
    return nullptr;
  // None has to be tested apart from null because Python code may pass the default explicitly, and
  // None is not a bytes object.
  if (a[2] && a[2] != Py_None && !py::arg_bytes(a[2], &debug, "debug_data")) return nullptr;
  BytesMut out;
  return written(h2::encode_goaway_frame(last, code, debug, out), out);
}

// ---- the type ----------------------------------------------------------------------------------

constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;
// Python passes a null self to a C function flagged METH_STATIC, so functions registered with this
// must not touch self; they leave that parameter unnamed.
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// The "name(...)\n--\n\n" opening of a docstring is what Python parses into the signature shown by
// help() and inspect, so it must agree with the parameter table of the same method. Template
// instances stand in extra parentheses because the preprocessor would otherwise split them at
// their commas. The null entry at the end stops Python's scan.
PyMethodDef kMethods[] = {
    {"receive", CV_FASTCALL(m_receive), kCall,
     "receive($self, data)\n--\n\n"
     "Decodes the frames in data (after any bytes an earlier call left) and returns their events "
     "as a list, in wire order. A connection-level violation raises H2ProtocolError and returns "
     "no event of the call; a stream-level one comes back as an H2FrameStreamError event. Never "
     "consumes a client preface: use feed_preface for that."},
    {"feed_preface", CV_FASTCALL(m_feed_preface), kCall,
     "feed_preface($self, data)\n--\n\n"
     "Collects bytes of the client connection preface: True once it is complete (bytes after it "
     "wait for the next receive), False when the bytes differ from it, None while more are "
     "needed."},
    CV_NOARGS_METHOD("H2Codec", "buffered", m_buffered,
                     "The number of received bytes not yet decoded (an incomplete frame)."),
    {"match_preface", CV_FASTCALL(m_match_preface), kStatic,
     "match_preface(data)\n--\n\n"
     "Compares data with the client connection preface: None while it matches so far but is "
     "shorter, True when it starts with the whole preface, False otherwise."},
    {"check_send_headers", CV_FASTCALL(m_check_send_headers), kStatic,
     "check_send_headers(headers)\n--\n\n"
     "Raises H2UserError('malformed_headers', ...) when the HeaderMap holds a connection-specific "
     "field that HTTP/2 forbids, or a te value other than 'trailers'."},
    {"method_is_head", CV_FASTCALL(m_method_is_head), kStatic,
     "method_is_head(method)\n--\n\nTrue only for the method HEAD (case-sensitive)."},
    {"is_client_initiated", CV_FASTCALL(m_is_client_initiated), kStatic,
     "is_client_initiated(stream_id)\n--\n\nTrue for an odd stream id."},
    {"set_send_header_table_size",
     CV_FASTCALL((setter<kSetSendTableSig, false, apply_send_header_table_size>)), kCall,
     "set_send_header_table_size($self, val)\n--\n\n"
     "Applies the peer's SETTINGS_HEADER_TABLE_SIZE (at most 4096 is used) to the HPACK encoder; "
     "the change is announced in the next header block."},
    {"set_recv_header_table_size",
     CV_FASTCALL((setter<kSetRecvTableSig, false, apply_recv_header_table_size>)), kCall,
     "set_recv_header_table_size($self, val)\n--\n\n"
     "Our own SETTINGS_HEADER_TABLE_SIZE once in force: the largest table the peer may use from "
     "its next header block."},
    {"set_max_recv_frame_size",
     CV_FASTCALL((setter<kSetRecvFrameSig, true, apply_max_recv_frame_size>)), kCall,
     "set_max_recv_frame_size($self, val)\n--\n\n"
     "The largest frame payload accepted, 16384 to 16777215."},
    {"set_max_header_list_size",
     CV_FASTCALL((setter<kSetListSig, false, apply_max_header_list_size>)), kCall,
     "set_max_header_list_size($self, val)\n--\n\n"
     "The decoded size of a header block past which its fields are dropped."},
    {"set_send_max_frame_size",
     CV_FASTCALL((setter<kSetSendFrameSig, true, apply_send_max_frame_size>)), kCall,
     "set_send_max_frame_size($self, val)\n--\n\n"
     "The peer's SETTINGS_MAX_FRAME_SIZE, 16384 to 16777215: the largest payload written."},
    {"serialize_settings", CV_FASTCALL(m_serialize_settings), kCall,
     "serialize_settings($self, *, header_table_size=None, enable_push=None, "
     "max_concurrent_streams=None, initial_window_size=None, max_frame_size=None, "
     "max_header_list_size=None)\n--\n\n"
     "A SETTINGS frame with the values given. Changes none of the codec's own limits."},
    CV_NOARGS_METHOD("H2Codec", "serialize_settings_ack", m_serialize_settings_ack,
                     "The 9-byte SETTINGS acknowledgement."),
    {"serialize_request_headers", CV_FASTCALL(m_serialize_request_headers), kCall,
     "serialize_request_headers($self, stream_id, method, target, headers=None, end_stream=False, "
     "*, scheme=None, authority=None)\n--\n\n"
     "A request head as HEADERS (and CONTINUATION) frames. A path target needs scheme and "
     "authority; an absolute target brings its own. Blocks must be sent in the order they were "
     "made."},
    {"serialize_response_headers", CV_FASTCALL(m_serialize_response_headers), kCall,
     "serialize_response_headers($self, stream_id, status, headers=None, end_stream=False, "
     "auto_date=False)\n--\n\n"
     "A response head as HEADERS (and CONTINUATION) frames; auto_date adds a date field when "
     "the map has none."},
    {"serialize_trailers", CV_FASTCALL(m_serialize_trailers), kCall,
     "serialize_trailers($self, stream_id, trailers)\n--\n\n"
     "A trailer block as HEADERS (and CONTINUATION) frames with END_STREAM."},
    {"serialize_data", CV_FASTCALL(m_serialize_data), kCall,
     "serialize_data($self, stream_id, data, end_stream=False)\n--\n\n"
     "One DATA frame; a payload longer than the send max frame size raises "
     "H2UserError('payload_too_big', ...)."},
    {"serialize_window_update",
     CV_FASTCALL((stream_frame<kWindowUpdateSig, h2::encode_window_update_frame>)), kCall,
     "serialize_window_update($self, stream_id, increment)\n--\n\nA WINDOW_UPDATE frame."},
    {"serialize_ping_ack", CV_FASTCALL(m_serialize_ping_ack), kCall,
     "serialize_ping_ack($self, payload)\n--\n\nA PING frame with ACK; payload is 8 bytes."},
    {"serialize_ping", CV_FASTCALL(m_serialize_ping), kCall,
     "serialize_ping($self, payload)\n--\n\nA PING frame without ACK; payload is 8 bytes."},
    {"serialize_go_away", CV_FASTCALL(m_serialize_go_away), kCall,
     "serialize_go_away($self, last_stream_id, error_code, debug_data=None)\n--\n\n"
     "A GOAWAY frame."},
    {"serialize_rst_stream",
     CV_FASTCALL((stream_frame<kRstStreamSig, h2::encode_rst_stream_frame>)), kCall,
     "serialize_rst_stream($self, stream_id, error_code)\n--\n\nAn RST_STREAM frame."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes role_client read-only from Python, which the unlocked read in
// g_role_client depends on.
PyGetSetDef kGetters[] = {
    {"role_client", g_role_client, nullptr, "True when built with role 'client'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The finished type keeps pointing into kMethods and kGetters, so those arrays need static
// storage. The {0, nullptr} entry marks the end of the list.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "H2Codec(role='client')\n--\n\n"
                    "A stand-alone HTTP/2 frame codec: a frame decoder and an HPACK encoder with "
                    "their size limits. It knows no streams, windows or settings exchange.")},
    {Py_tp_new, reinterpret_cast<void*>(codec_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(codec_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetters},
    {0, nullptr},
};

// Keeps the type once it is created, so that callers of h2_codec_type share one type object and
// type checks against it hold.
py::OnceCell type_cell;

}  // namespace

// Creates the type on demand through the cell. The size passed must be that of the whole
// CodecObject, since codec_new builds the lock and the engine state inside the memory Python
// allocates from it.
PyTypeObject* h2_codec_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] {
    return py::create_type("H2Codec", sizeof(CodecObject), py::kFinal, kSlots);
  }));
}

}  // namespace corvale::h2_py
