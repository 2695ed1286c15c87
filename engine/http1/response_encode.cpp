/*
 * Writes a response head into the codec's head buffer and derives the body Encoder from the same
 * walk over the fields. encode_response adapts `connection`, settles the status rules, writes the
 * status line and runs a HeaderPass, which writes the fields and notes the framing they fix. Where
 * they fix none, the body hint picks the framing and may add a line. The Date line and the empty
 * line come last. The codec's encoder and verdicts are stored only after the last step that can
 * fail, so an error may leave a partial head in the buffer but not a half-updated codec.
 */
#include "engine/http1/response_encode.h"

#include <charconv>

#include "engine/http1/header_rules.h"
#include "engine/vocab/status.h"

namespace corvale::h1 {

namespace {

using http::FieldName;
using http::FieldValue;
using http::HeaderFields;

constexpr std::string_view kCrlf = "\r\n";

// The names the header pass treats specially.
enum class Special : uint8_t { None, Connection, ContentLength, Date, Trailer, TransferEncoding };

// The length picks the one name worth comparing, so a field costs at most one string comparison.
// Names must be in lower case, as the map stores them.
Special classify(std::string_view n) noexcept {
  switch (n.size()) {
    case 4:
      return n == "date" ? Special::Date : Special::None;
    case 7:
      return n == "trailer" ? Special::Trailer : Special::None;
    case 10:
      return n == "connection" ? Special::Connection : Special::None;
    case 14:
      return n == "content-length" ? Special::ContentLength : Special::None;
    case 17:
      return n == "transfer-encoding" ? Special::TransferEncoding : Special::None;
    default:
      return Special::None;
  }
}

bool method_is(const std::optional<vocab::OwnedMethod>& m, vocab::MethodKind k) noexcept {
  return m && m->kind() == k;
}

bool is_2xx(uint16_t s) noexcept { return s >= 200 && s <= 299; }
bool is_1xx(uint16_t s) noexcept { return s >= 100 && s <= 199; }

// Sets `connection` to one static value, replacing every value it had.
bool set_connection(HeaderFields& f, std::string_view value) noexcept {
  return f.set(FieldName::from_static("connection"), FieldValue(Bytes::from_static(value)));
}

void write_status_line(BytesMut& out, bool http10, uint16_t status) noexcept {
  if (!http10 && status == 200) {
    out.append("HTTP/1.1 200 OK\r\n");
    return;
  }
  out.append(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  // Needs a status of exactly three digits, which encode_response has checked: 404 gives 404 / 100
  // = 4, 40 % 10 = 0 and 404 % 10 = 4.
  char digits[3] = {static_cast<char>('0' + status / 100),
                    static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10)};
  out.append(digits, 3);
  out.push_back(' ');
  out.append(vocab::canonical_reason(status).value_or("<none>"));
  out.append(kCrlf);
}

// The header pass (the fields in map order) and what it decided.
class HeaderPass {
 public:
  // `is_last` and `wrote_length` are starting values that the pass may raise to true but does not
  // lower; the other arguments stay fixed for the whole walk.
  HeaderPass(BytesMut& out, bool title, bool http10, bool bodiless, bool head_request,
             BodyHint hint, bool is_last, bool wrote_length) noexcept
      : out_(out),
        title_(title),
        http10_(http10),
        bodiless_(bodiless),
        head_request_(head_request),
        hint_(hint),
        is_last_(is_last),
        wrote_length_(wrote_length) {}

  // Writes every field; false on a framing conflict (User UnexpectedHeader).
  bool run(const HeaderFields& fields) noexcept {
    const auto& entries = fields.entries();
    for (uint32_t e = 0; e < entries.size(); ++e) {
      const auto& en = entries[e];
      Special k = classify(en.name.view());
      // Reset for each name, whose values are then handled in a row. An open line therefore
      // belongs to the current field, which is how the framing checks tell a repeated value from a
      // conflict with another field.
      open_ = false;
      add_chunked_ = false;
      if (!value(k, en.name, en.value)) return false;
      for (uint32_t x = en.extra_head; x != HeaderFields::kNone; x = fields.extra(x).next)
        if (!value(k, en.name, fields.extra(x).value)) return false;
      // Only joined() leaves a line open. The choice waits until the last value is out: "gzip"
      // alone ends as "gzip, chunked", while "gzip" followed by "chunked" gets nothing added.
      if (open_)
        out_.append(k == Special::TransferEncoding && add_chunked_ ? ", chunked\r\n" : "\r\n");
    }
    return true;
  }

  bool is_last() const noexcept { return is_last_; }
  bool wrote_length() const noexcept { return wrote_length_; }
  bool wrote_date() const noexcept { return wrote_date_; }
  // The framing a field fixed: Chunked, or Length(framed_length()).
  Encoder::Kind framing() const noexcept { return framing_; }
  uint64_t framed_length() const noexcept { return framed_length_; }
  std::optional<Vec<FieldName>>& allowed_trailers() noexcept { return allowed_; }

 private:
  void name(const FieldName& n) noexcept { write_header_name(n.view(), title_, out_); }

  void line(const FieldName& n, const FieldValue& v) noexcept {
    name(n);
    out_.append(": ");
    out_.append(v.view());
    out_.append(kCrlf);
  }

  // The first value opens the line, later ones join it with ", ".
  void joined(const FieldName& n, const FieldValue& v) noexcept {
    if (!open_) {
      name(n);
      out_.append(": ");
      open_ = true;
    } else {
      out_.append(", ");
    }
    out_.append(v.view());
  }

  bool value(Special k, const FieldName& n, const FieldValue& v) noexcept {
    switch (k) {
      case Special::Connection:
        // Once true it stays true, so a later value without "close" cannot undo an earlier one.
        if (!is_last_) is_last_ = connection_has_token(v.view(), "close");
        joined(n, v);
        return true;
      case Special::ContentLength:
        return content_length(n, v);
      case Special::Date:
        wrote_date_ = true;
        line(n, v);
        return true;
      case Special::Trailer:
        // Neither case sends a chunked body, so there would be no trailers for the field to
        // announce.
        if (http10_ || bodiless_) return true;
        joined(n, v);
        collect_trailer_names(v);
        return true;
      case Special::TransferEncoding:
        // This check stands before the drop below because a 2xx to CONNECT is bodiless too: its
        // field must be refused, not silently left out. When the field is dropped, wrote_length_
        // stays false and the body hint still decides the framing.
        if (wrote_length_ && !open_) return false;
        if (http10_ || bodiless_) return true;
        wrote_length_ = true;
        add_chunked_ = !value_ends_in_chunked(v.view());
        if (!open_) framing_ = Encoder::Kind::Chunked;
        joined(n, v);
        return true;
      case Special::None:
        // Each value gets a line of its own, which matters for fields such as `set-cookie` whose
        // values cannot be joined with commas.
        line(n, v);
        return true;
    }
    return true;
  }

  bool content_length(const FieldName& n, const FieldValue& v) noexcept {
    if (wrote_length_ && !open_) return false;
    switch (hint_.kind) {
      case BodyHint::Kind::None:
        // A response to HEAD may state the length the GET would have had.
        if (head_request_) {
          line(n, v);
          wrote_length_ = true;
        }
        // Without HEAD the field is left out and wrote_length_ stays false, so encode_response
        // settles the length itself.
        return true;
      case BodyHint::Kind::Sized: {
        if (open_) return true;  // later values are not written
        // The field and the body must promise the same length, or the peer waits for bytes
        // that never come (or reads the next response as body).
        std::optional<uint64_t> len = parse_content_length_value(v.view());
        if (!len || *len != hint_.length) return false;
        joined(n, v);
        framed_length_ = hint_.length;
        wrote_length_ = true;
        return true;
      }
      case BodyHint::Kind::Unsized: {
        // A usable length wins over chunked: "5" makes the encoder Length(5). A second "5" is
        // accepted without being written again, and a "6" after it refuses the head.
        std::optional<uint64_t> len = parse_content_length_value(v.view());
        if (!len) return false;
        if (open_) return *len == previous_length_;
        joined(n, v);
        previous_length_ = *len;
        framed_length_ = *len;
        wrote_length_ = true;
        return true;
      }
    }
    return true;
  }

  void collect_trailer_names(const FieldValue& v) noexcept {
    // A value that fails this test has already been written to the head; it just adds no names to
    // the list.
    if (!is_visible_text(v.view())) return;
    if (!allowed_) allowed_.emplace();
    TrailerNames names(v);
    while (auto name = names.next()) allowed_->push_back(static_cast<FieldName&&>(*name));
  }

  BytesMut& out_;
  const bool title_, http10_, bodiless_, head_request_;
  const BodyHint hint_;
  bool is_last_;
  bool wrote_length_;
  bool wrote_date_ = false;
  bool open_ = false;         // the current field's line is written without its line end
  bool add_chunked_ = false;  // the last transfer-encoding value written did not end in chunked
  // Meaningful only while a `content-length` line is open for an unsized body.
  uint64_t previous_length_ = 0;
  std::optional<Vec<FieldName>> allowed_;
  // With no framing field this default reads as Length(0), which counts only if wrote_length_ is
  // true.
  Encoder::Kind framing_ = Encoder::Kind::Length;
  uint64_t framed_length_ = 0;
};

void append_decimal(BytesMut& out, uint64_t v) noexcept {
  // Room for the 20 digits of the largest uint64_t, so the conversion cannot fail.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

void write_header_name(std::string_view lower, bool title_case, BytesMut& out) noexcept {
  if (!title_case) {
    out.append(lower);
    return;
  }
  unsigned char* p = out.prepare(lower.size());
  bool after_dash = true;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    auto c = static_cast<unsigned char>(lower[i]);
    // Subtracting 32 turns 'c' (99) into 'C' (67). Only a letter right after a dash or at the
    // start changes: "x-1a" gives "X-1a", because the digit ends the after-dash state.
    p[i] = (after_dash && c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
    after_dash = c == '-';
  }
  out.commit(lower.size());
}

bool response_is_bodiless(const std::optional<vocab::OwnedMethod>& method,
                          uint16_t status) noexcept {
  // The two classes differ only for HEAD: a 200 to HEAD is bodiless but not lengthless, so its
  // length line can still be written.
  return method_is(method, vocab::MethodKind::Head) || response_is_lengthless(method, status);
}

bool response_is_lengthless(const std::optional<vocab::OwnedMethod>& method,
                            uint16_t status) noexcept {
  return (method_is(method, vocab::MethodKind::Connect) && is_2xx(status)) || is_1xx(status) ||
         status == 204 || status == 304;
}

std::optional<HeadEncodeError> encode_response(Codec& codec, HeaderFields&& fields,
                                               const ResponseHeadArgs& h,
                                               http::WallClock clock) noexcept {
  using Kind = HeadEncodeError::Kind;
  const uint16_t status = h.status;
  // write_status_line relies on this range for its three digits.
  if (status < 100 || status > 999) return HeadEncodeError::of(Kind::InvalidStatus);
  const bool title = codec.config().title_case_headers;
  const bool date_header = codec.config().date_header;
  const bool head_request = method_is(codec.method, vocab::MethodKind::Head);
  const bool connect_2xx = method_is(codec.method, vocab::MethodKind::Connect) && is_2xx(status);

  // Version and keep-alive: an HTTP/1.0 peer closes unless told to keep the connection, an
  // HTTP/1.1 peer keeps it unless told to close. A `close` the caller wrote is final in both:
  // the field stays and makes the response the last.
  if (h.http10) {
    if (h.keep_alive && !connection_any_close(fields)) {
      const FieldValue* conn = fields.get("connection");
      if ((!conn || !connection_has_token(conn->view(), "keep-alive")) &&
          !set_connection(fields, "keep-alive"))
        return HeadEncodeError::of(Kind::HeaderMapFull);
    }
  } else if (!h.keep_alive && !set_connection(fields, "close")) {
    return HeadEncodeError::of(Kind::HeaderMapFull);
  }

  std::optional<std::string_view> date;
  // None is not an error yet: it matters only if the pass finds no `date` field from the caller.
  if (date_header) date = http::refresh_date_text(clock);

  // Status decisions, in order.
  bool is_last, wrote_length = false;
  // 101 has to be tested before the general 1xx case, which refuses the status.
  if (status == 101) {
    is_last = true;
  } else if (connect_2xx) {
    // The connection becomes a tunnel: any framing field is refused by the header pass.
    is_last = true;
    wrote_length = true;
  } else if (is_1xx(status)) {
    return HeadEncodeError::user(H1UserKind::UnsupportedStatusCode);
  } else {
    is_last = !h.keep_alive;
  }
  const bool bodiless = response_is_bodiless(codec.method, status);
  const bool lengthless = response_is_lengthless(codec.method, status);

  BytesMut& out = codec.head_buf;
  out.clear();
  // An estimate, not a bound: ten fields reserve 330 bytes, and long values can need more.
  out.reserve(30 + 30 * fields.size());
  write_status_line(out, h.http10, status);

  HeaderPass pass(out, title, h.http10, bodiless, head_request, h.body, is_last, wrote_length);
  if (!pass.run(fields)) return HeadEncodeError::user(H1UserKind::UnexpectedHeader);
  // Where no field fixed the framing this is a placeholder, and each branch below replaces it.
  Encoder enc = pass.framing() == Encoder::Kind::Chunked ? Encoder::chunked()
                                                         : Encoder::length(pass.framed_length());

  if (!pass.wrote_length()) {
    const BodyHint& b = h.body;
    if (b.kind == BodyHint::Kind::Unsized) {
      // A bodiless HTTP/1.1 response also lands here, which keeps the chunked line out of its
      // head; its encoder is replaced further down.
      if (h.http10 || bodiless) {
        enc = Encoder::close_delimited();
      } else {
        write_header_name("transfer-encoding", title, out);
        out.append(": chunked\r\n");
        enc = Encoder::chunked();
      }
    } else if (b.kind == BodyHint::Kind::None || b.length == 0) {
      // A response to HEAD gets no zero here, since the hint does not tell what length the GET
      // would have had.
      if (!lengthless && !head_request) {
        write_header_name("content-length", title, out);
        out.append(": 0\r\n");
      }
      enc = Encoder::length(0);
    } else if (lengthless) {
      enc = Encoder::length(0);
    } else {
      // HEAD with a sized body comes this way too: a length of 1234 is announced, though no body
      // follows.
      write_header_name("content-length", title, out);
      out.append(": ");
      append_decimal(out, b.length);
      out.append(kCrlf);
      enc = Encoder::length(b.length);
    }
  }
  // Must come after the framing choice, as it overrides whichever encoder was picked while the
  // written lines stay.
  if (bodiless) enc = Encoder::no_body();

  if (!pass.wrote_date() && date_header) {
    if (!date) return HeadEncodeError::of(Kind::DateUnavailable);
    write_header_name("date", title, out);
    out.append(": ");
    out.append(*date);
    // The first line end closes the Date line and the second ends the head; in the other branch
    // the preceding line is already closed.
    out.append("\r\n\r\n");
  } else {
    out.append(kCrlf);
  }
  if (enc.kind == Encoder::Kind::Chunked && pass.allowed_trailers())
    enc.allowed_trailers = static_cast<std::optional<Vec<FieldName>>&&>(pass.allowed_trailers());

  // Nothing from here on can fail, so the verdicts and the encoder change together.
  codec.response_is_last = pass.is_last();
  codec.response_close_delimited = enc.kind == Encoder::Kind::CloseDelimited;
  // Set on the final encoder, since the earlier assignments to `enc` would have overwritten it.
  enc.is_last = pass.is_last();
  codec.encoder = static_cast<Encoder&&>(enc);
  return std::nullopt;
}

}  // namespace corvale::h1
