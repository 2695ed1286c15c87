/*
 * Builds a request head in the codec's head buffer and picks the Encoder that will carry the body.
 * encode_request edits the fields first, `connection` and then the framing ones in choose_framing,
 * and writes the map out afterwards, so the announced framing and the Encoder come from one
 * decision. A field that does not fit ends the call before the codec is touched; the method,
 * encoder and close flag are stored last.
 */
#include "engine/http1/request_encode.h"

#include <charconv>

#include "engine/http1/header_rules.h"

namespace corvale::h1 {

namespace {

using http::FieldName;
using http::FieldValue;
using http::HeaderFields;

constexpr std::string_view kCrlf = "\r\n";

bool set_static(HeaderFields& f, std::string_view name, std::string_view value) noexcept {
  return f.set(FieldName::from_static(name), FieldValue(Bytes::from_static(value)));
}

bool set_content_length(HeaderFields& f, uint64_t n) noexcept {
  // The largest uint64_t, 18446744073709551615, has 20 digits, so to_chars cannot run out of room
  // and its error code needs no check.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
  return f.set(FieldName::from_static("content-length"), FieldValue(Bytes::copy_from(digits)));
}

// Makes the last transfer-encoding value end in chunked, in place.
void end_in_chunked(FieldValue& last) noexcept {
  if (value_ends_in_chunked(last.view())) return;
  constexpr std::string_view kSuffix = ", chunked";
  // The value is rebuilt in a buffer of its own: "gzip" (4 bytes) plus the suffix (9) gives the 13
  // bytes of "gzip, chunked". The sensitive mark has to be carried over by hand.
  BytesMut b(last.view().size() + kSuffix.size());
  b.append(last.view());
  b.append(kSuffix);
  last = FieldValue(b.freeze(), last.sensitive);
}

bool carries_no_unsized_body(vocab::MethodKind k) noexcept {
  return k == vocab::MethodKind::Get || k == vocab::MethodKind::Head ||
         k == vocab::MethodKind::Connect;
}

// The framing table of the header comment, in its order. False when a field does not fit.
bool choose_framing(HeaderFields& f, const vocab::Method& method, const RequestHeadArgs& h,
                    Encoder* enc) noexcept {
  // None stands for a missing length as well as for one that does not parse, so a malformed
  // `content-length` may still be in the map below.
  const std::optional<uint64_t> valid = parse_content_length(f);
  const BodyHint& b = h.body;
  if (b.kind == BodyHint::Kind::None) {
    f.remove("transfer-encoding");
    // A length the fields declare is what the peer will wait for: let the body fill it.
    *enc = Encoder::length(valid.value_or(0));
    return true;
  }
  if (h.http10) {
    f.remove("transfer-encoding");
    if (valid) {
      *enc = Encoder::length(*valid);
    } else if (b.kind == BodyHint::Kind::Sized) {
      if (!set_content_length(f, b.length)) return false;
      *enc = Encoder::length(b.length);
    } else {
      *enc = Encoder::no_body();  // HTTP/1.0 cannot carry a body without a length
    }
    return true;
  }
  if (FieldValue* te = f.last_value("transfer-encoding")) {
    // `te` points into the map, so its value is finished before another field is removed. A Sized
    // hint is not consulted here: the body goes chunked all the same.
    end_in_chunked(*te);
    f.remove("content-length");
    *enc = Encoder::chunked();
    return true;
  }
  if (valid) {
    *enc = Encoder::length(*valid);
    return true;
  }
  if (b.kind == BodyHint::Kind::Unsized) {
    if (carries_no_unsized_body(method.kind())) {
      *enc = Encoder::no_body();
      return true;
    }
    f.remove("content-length");
    if (!f.append(FieldName::from_static("transfer-encoding"), chunked_value())) return false;
    *enc = Encoder::chunked();
    return true;
  }
  if (!set_content_length(f, b.length)) return false;
  *enc = Encoder::length(b.length);
  return true;
}

}  // namespace

std::optional<HeadEncodeError> encode_request(Codec& codec, const vocab::Method& method,
                                              const vocab::Uri& target, HeaderFields&& fields,
                                              const RequestHeadArgs& h) noexcept {
  constexpr auto kFull = HeadEncodeError::Kind::HeaderMapFull;
  // Read before `connection` is edited, since set replaces the caller's values; the codec records
  // this same answer at the end.
  const bool close = connection_any_close(fields);
  if (h.http10) {
    if (!close) {
      const FieldValue* conn = fields.get("connection");
      if ((!conn || !connection_has_token(conn->view(), "keep-alive")) &&
          !set_static(fields, "connection", "keep-alive"))
        return HeadEncodeError::of(kFull);
    }
  } else if (close && !set_static(fields, "connection", "close")) {
    return HeadEncodeError::of(kFull);
  }

  Encoder enc;
  if (!choose_framing(fields, method, h, &enc)) return HeadEncodeError::of(kFull);
  if (enc.kind == Encoder::Kind::Chunked) {
    TrailerNames names = declared_trailer_names(fields);
    Vec<FieldName> allowed;
    while (auto n = names.next()) allowed.push_back(static_cast<FieldName&&>(*n));
    // With no declared names the encoder keeps the list Encoder::chunked() gave it.
    if (!allowed.empty()) enc.allowed_trailers = static_cast<Vec<FieldName>&&>(allowed);
  }

  const vocab::UriText t = target.text();
  std::string_view version = h.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  BytesMut& out = codec.head_buf;
  out.clear();
  // Sized for the whole head at once: GET of "/" without fields takes 3 + 1 + 1 + 11 + 2 = 18
  // bytes.
  out.reserve(method.text().size() + 1 + t.size() + version.size() + header_lines_size(fields) +
              kCrlf.size());
  out.append(method.text());
  out.push_back(' ');
  t.append_to(out);
  out.append(version);
  write_header_lines(fields, out);
  out.append(kCrlf);

  codec.method.emplace(method);
  codec.encoder = static_cast<Encoder&&>(enc);
  codec.request_connection_close = close;
  return std::nullopt;
}

}  // namespace corvale::h1
