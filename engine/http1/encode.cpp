/*
 * Frames outgoing body data and writes header lines. For each piece of data, encode_body_chunk
 * checks it against the Encoder and describes the framed result as an EncodedChunk; the caller can
 * then ask for its size() and have flatten() write the bytes. A body ends through
 * finish_body_encoding or encode_chunked_trailers, both of which consume the encoder. Trailers are
 * written only for chunked bodies with a list of allowed names, and otherwise the ordinary ending
 * is used. Refusals are returned as errors, with no chunk stored in the out parameter.
 */
#include "engine/http1/encode.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "engine/base/invariant.h"

namespace corvale::h1 {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kZeroLine = "0\r\n";

// Sticks at SIZE_MAX instead of wrapping, so an impossible total cannot pass for a small one.
inline std::size_t add_sat(std::size_t a, std::size_t b) noexcept {
  std::size_t s;
  return __builtin_add_overflow(a, b, &s) ? SIZE_MAX : s;
}

inline unsigned char* put(unsigned char* out, std::string_view s) noexcept {
  // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

void append_u64(String& s, uint64_t v) {
  // The largest 64-bit value has 20 decimal digits, so the conversion cannot run out of room. No
  // terminator is written; the length comes from r.ptr.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

H1EngineError too_long_error(uint64_t excess, uint64_t allowed) noexcept {
  String t("body data exceeds the declared length by ");
  append_u64(t, excess);
  t += " bytes (";
  append_u64(t, allowed);
  t += " more allowed)";
  return H1EngineError::user(H1UserKind::Body).with_cause(new ErrorCause(t, std::nullopt));
}

H1EngineError not_eof_error(uint64_t missing) noexcept {
  String t("early end, expected ");
  append_u64(t, missing);
  t += " more bytes";
  return H1EngineError::user(H1UserKind::BodyWriteAborted)
      .with_cause(new ErrorCause(t, std::nullopt));
}

// Shortest first, so that the lookup stops at the first longer name.
constexpr std::string_view kBarredTrailers[] = {
    "te",
    "host",
    "trailer",
    "set-cookie",
    "content-type",
    "max-forwards",
    "authorization",
    "cache-control",
    "content-range",
    "content-length",
    "content-encoding",
    "transfer-encoding",
};

// The allowed trailer names as a set: a few names are scanned, many are sorted once.
class NameSet {
 public:
  // Keeps a reference to the list, and views into its names when sorted, so the list must outlive
  // the set and stay unchanged.
  explicit NameSet(const Vec<http::FieldName>& names) noexcept : names_(names) {
    if (names.size() > kScanMax) {
      sorted_.reserve(names.size());
      for (const auto& n : names) sorted_.push_back(n.view());
      std::sort(sorted_.begin(), sorted_.end());
    }
  }
  bool contains(std::string_view name) const noexcept {
    // Must use the same threshold as the constructor: sorted_ is filled only above 16 names, so
    // searching it for a shorter list would find nothing.
    if (names_.size() <= kScanMax) {
      for (const auto& n : names_)
        if (n.view() == name) return true;
      return false;
    }
    return std::binary_search(sorted_.begin(), sorted_.end(), name);
  }

 private:
  static constexpr std::size_t kScanMax = 16;
  const Vec<http::FieldName>& names_;
  Vec<std::string_view> sorted_;
};

}  // namespace

// Builds the upper-case hex size line by collecting digits lowest first and reversing them. 255
// gives "FF\r\n" and 0 gives "0\r\n"; sixteen digits cover any 64-bit size.
ChunkSizeLine ChunkSizeLine::of(uint64_t n) noexcept {
  static constexpr char kHex[] = "0123456789ABCDEF";
  ChunkSizeLine l;
  char digits[16];
  int nd = 0;
  do {
    digits[nd++] = kHex[n & 0xF];
    n >>= 4;
  } while (n != 0);
  uint8_t i = 0;
  while (nd > 0) l.bytes[i++] = digits[--nd];
  l.bytes[i++] = '\r';
  l.bytes[i++] = '\n';
  l.len = i;
  return l;
}

EncodedChunk EncodedChunk::exact(std::string_view data) noexcept {
  EncodedChunk c;
  c.kind_ = Kind::Exact;
  c.data_ = data;
  return c;
}

EncodedChunk EncodedChunk::chunked(std::string_view data) noexcept {
  EncodedChunk c;
  c.kind_ = Kind::Chunked;
  c.data_ = data;
  // The size line is computed once here, so size() and flatten() work from the same bytes.
  c.line_ = ChunkSizeLine::of(data.size());
  return c;
}

EncodedChunk EncodedChunk::trailers(BytesMut&& lines) noexcept {
  EncodedChunk c;
  c.kind_ = Kind::Trailers;
  c.lines_ = static_cast<BytesMut&&>(lines);
  return c;
}

EncodedChunk EncodedChunk::last_chunk() noexcept {
  EncodedChunk c;
  c.kind_ = Kind::LastChunk;
  return c;
}

// Must agree with flatten() case by case, because the caller sizes the output from it. A chunk of
// 5 bytes takes 3 for "5\r\n", 5 for the data and 2 for the closing CRLF, 10 in all.
std::size_t EncodedChunk::size() const noexcept {
  switch (kind_) {
    case Kind::Nothing:
      return 0;
    case Kind::Exact:
      return data_.size();
    case Kind::Chunked:
      return add_sat(data_.size(), line_.len + kCrlf.size());
    case Kind::Trailers:
      return add_sat(lines_.size(), kZeroLine.size() + kCrlf.size());
    case Kind::LastChunk:
      return kLastChunk.size();
  }
  CV_UNREACHABLE("a known chunk kind");
}

// Writes size() bytes at out and returns the position after them. There is no bounds check, so the
// caller must provide that much room.
unsigned char* EncodedChunk::flatten(unsigned char* out) const noexcept {
  switch (kind_) {
    case Kind::Nothing:
      return out;
    case Kind::Exact:
      return put(out, data_);
    case Kind::Chunked:
      out = put(out, line_.view());
      out = put(out, data_);
      return put(out, kCrlf);
    case Kind::Trailers:
      // The zero-size chunk line comes before the trailer lines, and the CRLF after them is the
      // empty line that ends the message.
      out = put(out, kZeroLine);
      out = put(out, lines_.view());
      return put(out, kCrlf);
    case Kind::LastChunk:
      return put(out, kLastChunk);
  }
  CV_UNREACHABLE("a known chunk kind");
}

std::optional<H1EngineError> encode_body_chunk(Encoder& enc, std::string_view data,
                                               EncodedChunk* out) noexcept {
  // An empty chunk would be written as size 0, which in chunked coding ends the body, so callers
  // must filter out empty data.
  CV_ASSERT(!data.empty(), "a body chunk holds data");
  switch (enc.kind) {
    case Encoder::Kind::Length:
      if (enc.drops_body) {
        *out = EncodedChunk::nothing();
        return std::nullopt;
      }
      // Checked before anything changes: with 3 bytes remaining and 5 given, the error reports an
      // excess of 2 with 3 allowed, and remaining stays 3.
      if (enc.remaining < data.size())
        return too_long_error(data.size() - enc.remaining, enc.remaining);
      enc.remaining -= data.size();
      *out = EncodedChunk::exact(data);
      return std::nullopt;
    case Encoder::Kind::CloseDelimited:
      *out = EncodedChunk::exact(data);
      return std::nullopt;
    case Encoder::Kind::Chunked:
      *out = EncodedChunk::chunked(data);
      return std::nullopt;
  }
  CV_UNREACHABLE("a known encoder kind");
}

std::optional<H1EngineError> finish_body_encoding(Encoder&& enc, EncodedChunk* out) noexcept {
  Encoder e(static_cast<Encoder&&>(enc));  // dropped here whatever the outcome
  switch (e.kind) {
    case Encoder::Kind::Chunked:
      *out = EncodedChunk::last_chunk();
      return std::nullopt;
    case Encoder::Kind::CloseDelimited:
      *out = EncodedChunk::nothing();
      return std::nullopt;
    case Encoder::Kind::Length:
      // A declared length is a promise to the peer, so ending with bytes still owed is an error,
      // not a short body.
      if (e.remaining > 0) return not_eof_error(e.remaining);
      *out = EncodedChunk::nothing();
      return std::nullopt;
  }
  CV_UNREACHABLE("a known encoder kind");
}

std::optional<H1EngineError> encode_chunked_trailers(Encoder&& enc,
                                                     const http::HeaderFields& trailers,
                                                     EncodedChunk* out) noexcept {
  Encoder e(static_cast<Encoder&&>(enc));
  // Without chunked framing there is no place for trailers, and without a list none are allowed.
  // The trailers are then left out without an error, and the body ends as usual.
  if (e.kind != Encoder::Kind::Chunked || !e.allowed_trailers)
    return finish_body_encoding(static_cast<Encoder&&>(e), out);

  NameSet allowed(*e.allowed_trailers);
  BytesMut lines;
  const auto& entries = trailers.entries();
  for (uint32_t i = 0; i < entries.size(); ++i) {
    std::string_view name = entries[i].name.view();
    // Both tests must pass: a barred name is dropped even when the caller listed it as allowed.
    if (!allowed.contains(name) || is_barred_trailer_name(name)) continue;
    // Each value gets its own line, so a name with two values appears twice.
    trailers.for_each_value_of(i, [&](const http::FieldValue& v) {
      // The 4 extra bytes are the ": " and the CRLF around each value.
      lines.reserve(name.size() + v.view().size() + 4);
      lines.append(name);
      lines.append(": ");
      lines.append(v.view());
      lines.append(kCrlf);
    });
  }
  // When no field survived the filter, the body ends with the plain last chunk.
  if (lines.empty()) return finish_body_encoding(static_cast<Encoder&&>(e), out);
  *out = EncodedChunk::trailers(static_cast<BytesMut&&>(lines));
  return std::nullopt;
}

// Expects a lower-case name, since the comparison is exact. For "expires" (7 letters) it compares
// "te", "host" and "trailer", then stops at "set-cookie". A new entry must be placed by length, or
// names after it could be missed.
bool is_barred_trailer_name(std::string_view lower) noexcept {
  for (std::string_view b : kBarredTrailers) {
    if (b.size() > lower.size()) return false;
    if (b == lower) return true;
  }
  return false;
}

// Counts one "name: value" line with its CRLF per value, the same layout write_header_lines
// produces; the two must change together.
std::size_t header_lines_size(const http::HeaderFields& fields) noexcept {
  std::size_t n = 0;
  fields.for_each([&](const http::FieldName& name, const http::FieldValue& v) {
    n = add_sat(n, name.size() + v.view().size() + 4);
  });
  return n;
}

void write_header_lines(const http::HeaderFields& fields, BytesMut& out) noexcept {
  // Reserves the whole size up front so that the appends below need not grow the buffer. The empty
  // line that ends a header section is not written here.
  out.reserve(header_lines_size(fields));
  fields.for_each([&](const http::FieldName& name, const http::FieldValue& v) {
    out.append(name.view());
    out.append(": ");
    out.append(v.view());
    out.append(kCrlf);
  });
}

}  // namespace corvale::h1
