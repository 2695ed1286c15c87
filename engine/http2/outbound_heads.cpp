/*
 * Builds the HEADERS records for requests, responses and trailers, and words the errors for
 * refused outbound operations. Each builder runs its checks first and writes to `out` only after
 * the last one, so a refused call leaves the record as it was. A request goes furthest: its target
 * is split into scheme, authority and path, which are then packed into one shared buffer and
 * sliced into pseudo-headers. The check for connection-specific fields is separate; the builders
 * don't call it, so the caller has to run it.
 */
#include "engine/http2/outbound_heads.h"

#include <charconv>

#include "engine/base/invariant.h"
#include "engine/http2/frame.h"
#include "engine/vocab/method.h"

namespace corvale::h2 {

namespace {

using Kind = OutboundError::Kind;

// The largest uint64_t has 20 digits, so 24 bytes are enough and to_chars cannot fail here. It
// writes no terminator, which is why the length comes from the returned pointer.
void append_number(String& s, uint64_t v) noexcept {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Shared by failures of the whole target and of the separately given scheme, authority and path,
// so all of them read as "invalid url".
OutboundError url_error(vocab::UriError why) noexcept {
  OutboundError e{Kind::InvalidUrl};
  e.uri_error = why;
  return e;
}

// The authority as `:authority` carries it: the host and port only. User information is a
// credential, and HTTP/2 forbids sending it to the origin (RFC 9113 section 8.3.1).
std::string_view without_userinfo(std::string_view authority) noexcept {
  // "u:p@h:80" gives "h:80", and "h:80" comes back whole. The result is a view into the argument,
  // so it lives no longer than that text.
  const std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

std::optional<UserErrorKind> OutboundError::user_kind() const noexcept {
  switch (kind) {
    case Kind::PayloadTooBig: return UserErrorKind::PayloadTooBig;
    case Kind::MalformedHeaders: return UserErrorKind::MalformedHeaders;
    // A new kind lands here and becomes a ValueError unless it gets its own case above.
    default: return std::nullopt;
  }
}

// `value`, `limit` and `uri_error` are read only by the kinds that use them. OutboundError::of()
// leaves them at their defaults, so code refusing with one of those kinds must fill them in or the
// text shows 0.
String OutboundError::message() const noexcept {
  String s;
  switch (kind) {
    case Kind::StreamIdTooLarge: s.append(kStreamIdMsbText); break;
    case Kind::PayloadTooBig:
      s.append("DATA payload ");
      append_number(s, value);
      s.append(" exceeds SETTINGS_MAX_FRAME_SIZE ");
      append_number(s, limit);
      break;
    case Kind::PingPayloadSize: s.append("ping payload must be exactly 8 bytes"); break;
    case Kind::DebugDataTooLong:
      s.append("GOAWAY debug data of ");
      append_number(s, value);
      s.append(" bytes exceeds ");
      append_number(s, limit);
      break;
    // The bounds come from the constants, not from `limit`, so this kind needs only `value`.
    case Kind::MaxFrameSizeRange:
      s.append("max_frame_size must be in [");
      append_number(s, kDefaultMaxFrameSize);
      s.append(", ");
      append_number(s, kMaxMaxFrameSize);
      s.append("], got ");
      append_number(s, value);
      break;
    case Kind::InitialWindowSizeRange:
      s.append("initial_window_size must be <= ");
      append_number(s, kMaxWindowSize);
      s.append(", got ");
      append_number(s, value);
      break;
    case Kind::InvalidMethod:
      s.append("invalid method: ");
      s.append(vocab::kMethodErrorText);
      break;
    case Kind::InvalidUrl:
      s.append("invalid url: ");
      s.append(vocab::uri_error_text(uri_error));
      break;
    case Kind::BareTarget:
      s.append(
          "request target is a bare path but the connection has no authority; pass "
          "authority=... to H2Connection or use an absolute-URL target");
      break;
    case Kind::InvalidStatus: s.append("invalid status: invalid status code"); break;
    case Kind::HeaderMapFull:
      s.append("header map is full (its index is at the maximum size of 32768 entries)");
      break;
    case Kind::DateUnavailable: s.append(http::kDateOutOfRangeText); break;
    case Kind::MalformedHeaders:
      s.append(user_error_message(UserErrorKind::MalformedHeaders));
      break;
  }
  return s;
}

std::optional<OutboundError> build_request_headers(
    uint64_t stream_id, std::string_view method, std::string_view target,
    http::HeaderFields&& fields, uint8_t flags, std::optional<std::string_view> scheme,
    std::optional<std::string_view> authority, HeadersFrame* out) noexcept {
  std::optional<vocab::Method> m = vocab::Method::parse(method);
  if (!m) return OutboundError::of(Kind::InvalidMethod);
  // Only a starting value; it is read after a parser has refused its text and given its reason.
  vocab::UriError why = vocab::UriError::Empty;
  std::optional<vocab::Uri> uri = vocab::Uri::parse(target, &why);
  if (!uri) return url_error(why);

  vocab::SchemeKind scheme_kind;
  std::string_view scheme_text, auth_text;
  vocab::UriText path;
  // Both parts are required. An authority-form target such as "h:80" has no scheme and takes the
  // other branch, where the path parser refuses it if scheme and authority were supplied.
  if (uri->has_scheme() && uri->has_authority()) {
    scheme_kind = uri->scheme_kind();
    scheme_text = uri->scheme();
    auth_text = uri->authority();
    path = uri->path_and_query();
  } else {
    if (!scheme || !authority) return OutboundError::of(Kind::BareTarget);
    std::optional<vocab::Scheme> sc = vocab::Scheme::parse(*scheme, &why);
    if (!sc) return url_error(why);
    std::optional<vocab::Authority> au = vocab::Authority::parse(*authority, &why);
    if (!au) return url_error(why);
    // Parses the original target text again, since the first parse accepts forms that cannot serve
    // as a path.
    std::optional<vocab::PathAndQuery> pq = vocab::PathAndQuery::parse(target, &why);
    if (!pq) return url_error(why);
    scheme_kind = sc->kind;
    scheme_text = sc->text;
    auth_text = au->text();
    path = pq->text();  // an empty path becomes "/": "?q" gives "/?q"
  }
  // Comes after the parsing, so a call with both a bad target and a bad stream id reports the
  // target.
  if (!stream_id_valid(stream_id)) return OutboundError::of(Kind::StreamIdTooLarge);

  // Has to happen before the buffer is sized and filled, or the credentials would be copied into
  // it and the slice lengths would be off.
  auth_text = without_userinfo(auth_text);
  // CONNECT carries neither :scheme nor :path, so their text is left out of the buffer as well.
  const bool connect = m->is(vocab::MethodKind::Connect);
  const bool standard_scheme =
      scheme_kind == vocab::SchemeKind::Http || scheme_kind == vocab::SchemeKind::Https;

  // The texts that are not static share one block.
  std::size_t need = auth_text.size();
  if (!connect) need += path.size() + (standard_scheme ? 0 : scheme_text.size());
  BytesMut texts(need);
  // The append order is authority, path, scheme, and the slices below count on it. In the example
  // the buffer reads "h/aftp", with slices at 0, 1 and 3.
  texts.append(auth_text);
  if (!connect) {
    path.append_to(texts);
    if (!standard_scheme) texts.append(scheme_text);
  }
  Bytes all = texts.freeze();

  hpack::PseudoHeaders& ps = out->pseudo;
  // Clears what a reused record still holds; otherwise a CONNECT built after a GET would keep the
  // old :scheme and :path.
  ps = hpack::PseudoHeaders();
  ps.method.emplace(*m);
  ps.authority = all.slice(0, auth_text.size());
  if (!connect) {
    ps.path = all.slice(auth_text.size(), path.size());
    if (scheme_kind == vocab::SchemeKind::Http)
      ps.scheme = Bytes::from_static("http");
    else if (scheme_kind == vocab::SchemeKind::Https)
      ps.scheme = Bytes::from_static("https");
    else
      ps.scheme = all.slice(auth_text.size() + path.size(), scheme_text.size());
  }
  // The narrowing loses nothing, since the id was checked to be below 2^31.
  out->stream_id = static_cast<StreamId>(stream_id);
  // The flag is forced on whatever the caller passed, marking the header block as complete in this
  // frame.
  out->flags = static_cast<uint8_t>(flags | kFlagEndHeaders);
  out->fields = static_cast<http::HeaderFields&&>(fields);
  return std::nullopt;
}

std::optional<OutboundError> build_response_headers(uint64_t stream_id, uint32_t status,
                                                    http::HeaderFields&& fields, uint8_t flags,
                                                    bool auto_date, HeadersFrame* out,
                                                    http::WallClock clock) noexcept {
  // Also guarantees that the later cast to uint16_t keeps the number intact.
  if (status < 100 || status > 999) return OutboundError::of(Kind::InvalidStatus);
  if (auto_date) {
    if (fields.full()) return OutboundError::of(Kind::HeaderMapFull);
    if (!fields.contains("date")) {
      std::optional<http::FieldValue> date = http::current_date_value(clock);
      if (!date) return OutboundError::of(Kind::DateUnavailable);
      // append can refuse even though full() was false, so its result is checked too.
      if (!fields.append(http::FieldName::from_static("date"), *date))
        return OutboundError::of(Kind::HeaderMapFull);
    }
  }
  // By now `fields` may already have gained a date; a refusal here still leaves `out` as it was.
  if (!stream_id_valid(stream_id)) return OutboundError::of(Kind::StreamIdTooLarge);
  out->stream_id = static_cast<StreamId>(stream_id);
  out->flags = static_cast<uint8_t>(flags | kFlagEndHeaders);
  out->pseudo = hpack::PseudoHeaders();
  out->pseudo.status = static_cast<uint16_t>(status);
  out->fields = static_cast<http::HeaderFields&&>(fields);
  return std::nullopt;
}

// Takes no flags from the caller: trailers are the last frame of a message, so END_STREAM is
// always set.
std::optional<OutboundError> build_trailers(uint64_t stream_id, http::HeaderFields&& fields,
                                            HeadersFrame* out) noexcept {
  if (!stream_id_valid(stream_id)) return OutboundError::of(Kind::StreamIdTooLarge);
  out->stream_id = static_cast<StreamId>(stream_id);
  out->flags = kFlagEndStream | kFlagEndHeaders;
  // Trailers must not carry pseudo-headers, so leftovers from an earlier use of the record are
  // cleared.
  out->pseudo = hpack::PseudoHeaders();
  out->fields = static_cast<http::HeaderFields&&>(fields);
  return std::nullopt;
}

// Stops at the first forbidden name and does not say which one it was.
std::optional<OutboundError> check_connection_headers(const http::HeaderFields& fields) noexcept {
  static constexpr std::string_view kForbidden[] = {"connection", "transfer-encoding", "upgrade",
                                                    "keep-alive", "proxy-connection"};
  for (std::string_view n : kForbidden)
    if (fields.contains(n)) return OutboundError::of(Kind::MalformedHeaders);
  const uint32_t te = fields.find("te");
  if (te != http::HeaderFields::kNone) {
    bool ok = true;
    // The &= makes one bad value decide the result, whatever follows it. The values "trailers" and
    // "gzip" are refused, and so is the single value "trailers, gzip", because the whole text is
    // compared.
    fields.for_each_value_of(te, [&](const http::FieldValue& v) { ok &= v.view() == "trailers"; });
    if (!ok) return OutboundError::of(Kind::MalformedHeaders);
  }
  return std::nullopt;
}

}  // namespace corvale::h2
