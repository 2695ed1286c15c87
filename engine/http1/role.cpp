#include "engine/http1/role.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/base/alloc.h"
#include "engine/base/invariant.h"
#include "engine/http1/header_rules.h"
#include "engine/http1/tokenizer.h"

namespace corvale::h1 {

using http::FieldName;
using http::FieldValue;
using http::HeaderFields;

std::string_view body_kind_name(BodyKind k) noexcept {
  switch (k) {
    case BodyKind::Empty: return "empty";
    case BodyKind::Length: return "length";
    case BodyKind::Chunked: return "chunked";
    case BodyKind::Close: return "close";
  }
  CV_UNREACHABLE("a known body kind");
}

std::optional<uint16_t> parse_error_status_for(H1ParseKind k) noexcept {
  switch (k) {
    case H1ParseKind::Method:
    case H1ParseKind::Version:
    case H1ParseKind::Uri:
    case H1ParseKind::HeaderToken:
    case H1ParseKind::HeaderContentLengthInvalid:
    case H1ParseKind::HeaderTransferEncodingInvalid:
    case H1ParseKind::HeaderTransferEncodingUnexpected:
      return 400;
    case H1ParseKind::UriTooLong:
      return 414;
    case H1ParseKind::TooLarge:
      return 431;
    case H1ParseKind::VersionH2:
    case H1ParseKind::Status:
    case H1ParseKind::Internal:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t kInlineSlots = CodecConfig::kDefaultHeaderSlots;

// The header slots of one tokenizer call: up to kInlineSlots in the call's own storage, more
// from the heap for the call only.
//
// However many slots are offered, the tokenizer can fill only as many as there are header lines
// in the buffer, and a header line takes at least three bytes (a name byte, the colon and LF).
// So storage for buf_len / 3 + 1 slots is enough for any slot count: a huge `max_headers` costs
// memory in proportion to the bytes received, never to the setting.
class SlotStorage {
 public:
  SlotStorage(std::size_t slot_count, std::size_t buf_len) noexcept {
    std::size_t n = std::min(slot_count, buf_len / 3 + 1);
    if (n > kInlineSlots)
      heap_ = static_cast<HeaderSlot*>(mem_alloc(n * sizeof(HeaderSlot), alignof(HeaderSlot)));
  }
  SlotStorage(const SlotStorage&) = delete;
  SlotStorage& operator=(const SlotStorage&) = delete;
  ~SlotStorage() { mem_free(heap_); }

  // The slots are written by the tokenizer before they are read; the inline room is left
  // uninitialised so that a call does not pay for clearing it.
  HeaderSlot* get() noexcept { return heap_ ? heap_ : reinterpret_cast<HeaderSlot*>(inline_); }

 private:
  alignas(HeaderSlot) unsigned char inline_[kInlineSlots * sizeof(HeaderSlot)];
  HeaderSlot* heap_ = nullptr;
};

// The header names whose values steer framing (see steer_of).
enum class Steer : uint8_t {
  Other,
  ContentLength,
  TransferEncoding,
  Connection,
  Expect,
  Upgrade,
  Te
};

// Whether a received name (token characters in any case) is `lower`, a lower-case name of letters
// and '-' of the same length, 2 to 17 bytes. OR-ing 0x20 folds an upper-case letter and leaves '-'
// alone, and no other token character folds onto a letter or '-', so this is exact for token
// input. Compared in overlapping words, without a branch per byte: candidates of the right length
// that differ (accept/expect, referer/upgrade, user-agent/connection) are common.
template <class W>
uint64_t folded_word_diff(const char* raw, const char* lower) noexcept {
  W a, b;
  std::memcpy(&a, raw, sizeof a);
  std::memcpy(&b, lower, sizeof b);
  return static_cast<W>(a | static_cast<W>(0x2020202020202020ull)) ^ b;
}

bool name_is(std::string_view raw, std::string_view lower) noexcept {
  const char* a = raw.data();
  const char* b = lower.data();
  const std::size_t n = lower.size();
  if (n >= 8)
    return (folded_word_diff<uint64_t>(a, b) | folded_word_diff<uint64_t>(a + n - 8, b + n - 8) |
            (n > 16 ? folded_word_diff<uint64_t>(a + 8, b + 8) : 0)) == 0;
  if (n >= 4)
    return (folded_word_diff<uint32_t>(a, b) | folded_word_diff<uint32_t>(a + n - 4, b + n - 4)) == 0;
  return (folded_word_diff<uint16_t>(a, b) | folded_word_diff<uint16_t>(a + n - 2, b + n - 2)) == 0;
}

// The steering name of a header line's name as received (not yet folded to lower case). The
// candidate is picked from a small table by the name's length and its first and last bytes, so
// that nearly every other name is passed over on one well-predicted branch; header lengths vary
// line by line, and branching on them directly is mispredicted about as often as not.
struct SteerCandidate {
  std::string_view lower;
  Steer steer = Steer::Other;
};
constexpr std::size_t kSteerSlots = 64;
constexpr std::size_t steer_slot(std::size_t n, unsigned char first, unsigned char last) {
  return (n * 2 + (first | 0x20u) + (last | 0x20u) * 11u) & (kSteerSlots - 1);
}
constexpr std::array<SteerCandidate, kSteerSlots> make_steer_candidates() {
  std::array<SteerCandidate, kSteerSlots> t{};
  for (const SteerCandidate& c : {SteerCandidate{"te", Steer::Te},
                                  SteerCandidate{"expect", Steer::Expect},
                                  SteerCandidate{"upgrade", Steer::Upgrade},
                                  SteerCandidate{"connection", Steer::Connection},
                                  SteerCandidate{"content-length", Steer::ContentLength},
                                  SteerCandidate{"transfer-encoding", Steer::TransferEncoding}}) {
    SteerCandidate& slot = t[steer_slot(c.lower.size(), static_cast<unsigned char>(c.lower.front()),
                                        static_cast<unsigned char>(c.lower.back()))];
    if (slot.steer != Steer::Other) t[0].steer = Steer::Te;  // a clash: see the check below
    slot = c;
  }
  return t;
}
constexpr std::array<SteerCandidate, kSteerSlots> kSteerCandidates = make_steer_candidates();
static_assert(kSteerCandidates[0].steer == Steer::Other, "every steering name has a slot of its own");

Steer steer_of(std::string_view raw) noexcept {
  const SteerCandidate& c =
      kSteerCandidates[steer_slot(raw.size(), static_cast<unsigned char>(raw.front()),
                                  static_cast<unsigned char>(raw.back()))];
  if (c.lower.size() != raw.size()) return Steer::Other;  // also every empty slot
  return name_is(raw, c.lower) ? c.steer : Steer::Other;
}

// Files one header line of `head` (whose bytes are `text`) into `fields`, its value slice taken
// from `values`. False when the map is full; a name the header-name rule refuses is none.
std::optional<bool> file_line(HeaderFields& fields, FieldName::ReceivedNames& names,
                              const Bytes& head, std::string_view text, const HeaderSlot& line,
                              SliceBatch& values) noexcept {
  std::optional<FieldName> name = FieldName::parse_received(names, head, line.name.in(text));
  if (!name) return std::nullopt;
  // The tokenizer admits exactly the bytes a field value may hold.
  return fields.append(static_cast<FieldName&&>(*name),
                       FieldValue(values.take(line.value.off, line.value.len)));
}

// Files every line; false when the map fills up before the last one.
bool file_lines(HeaderFields& fields, const Bytes& head, const Vec<HeaderSlot>& lines) noexcept {
  const std::string_view text = head.view();
  fields.reserve(lines.size());
  SliceBatch values(head, lines.size());
  FieldName::ReceivedNames& names = FieldName::received_names();
  for (const HeaderSlot& line : lines) {
    std::optional<bool> filed = file_line(fields, names, head, text, line, values);
    // The tokenizer took every name as a token, which is what the header-name rule admits.
    CV_ASSERT(filed.has_value(), "a tokenized header name is a valid field name");
    if (!*filed) return false;
  }
  return true;
}

// Keep-alive from the version and the `connection` lines. A `close` token is final wherever it
// stands (RFC 9112 section 9.6): a later `keep-alive` does not revive the connection, or a
// sender could have one hop close while the next keeps reusing it.
struct KeepAlive {
  bool http11;
  bool close_token = false;
  bool keep_alive_token = false;

  void connection_line(std::string_view value) noexcept {
    if (connection_has_token(value, "close")) close_token = true;
    if (!http11 && connection_has_token(value, "keep-alive")) keep_alive_token = true;
  }
  bool verdict() const noexcept { return !close_token && (http11 || keep_alive_token); }
};

bool is_preface_prefix(std::string_view buf) noexcept {
  return buf.size() < kH2Preface.size() && kH2Preface.substr(0, buf.size()) == buf;
}
bool starts_with_preface(std::string_view buf) noexcept {
  return buf.size() >= kH2Preface.size() && buf.substr(0, kH2Preface.size()) == kH2Preface;
}

template <class Head>
HeadOutcome<Head> incomplete() noexcept {
  return HeadOutcome<Head>{};
}

template <class Head>
HeadOutcome<Head> failure(H1ParseKind k) noexcept {
  HeadOutcome<Head> o;
  o.status = HeadStatus::Failed;
  o.error.emplace(H1EngineError::parse(k));
  return o;
}

// ---- request heads ---------------------------------------------------------------------------

// The parse kind of a request head the tokenizer refused, in the order of the rules.
H1ParseKind request_tokenize_kind(const HeadResult& r) noexcept {
  switch (r.error) {
    case TokenizeError::HeaderName:
    case TokenizeError::HeaderValue:
    case TokenizeError::NewLine:
      return H1ParseKind::HeaderToken;
    case TokenizeError::Token:
      return r.token_site == TokenSite::Method ? H1ParseKind::Method : H1ParseKind::Uri;
    case TokenizeError::TooManyHeaders:
      return H1ParseKind::TooLarge;
    case TokenizeError::Version:
      return H1ParseKind::Version;
    case TokenizeError::Status:
      return H1ParseKind::Status;
  }
  CV_UNREACHABLE("a known tokenizer error");
}

// Reports a refused request; the codec records the status of the automatic answer.
HeadOutcome<RequestHead> refuse_request(Codec& codec, H1ParseKind k) noexcept {
  codec.parse_error_status = parse_error_status_for(k);
  return failure<RequestHead>(k);
}

// Reports a request refused while its bytes are still at the front of the buffer: bytes that
// begin with the HTTP/2 preface are an HTTP/2 client, whatever else is wrong with them. Once a
// head has been split off, the buffer starts with its body, which says nothing of the request's
// protocol (and how much of it has arrived would decide the answer).
HeadOutcome<RequestHead> refuse_buffered(Codec& codec, H1ParseKind k) noexcept {
  if (starts_with_preface(codec.read_buf.view())) k = H1ParseKind::VersionH2;
  return refuse_request(codec, k);
}

// The per-message facts of a request while its header lines are walked.
struct RequestFacts {
  KeepAlive keep_alive;
  bool upgrade;
  bool expect_continue = false;
  bool allow_trailers = false;
  bool has_length = false;  // a Content-Length is recorded
  uint64_t length = 0;
  std::size_t length_line = 0;  // where the recorded Content-Length line stands in `lines`
  BodyKind body = BodyKind::Empty;
  bool te_seen = false;
  bool cl_seen = false;
  bool last_coding_chunked = false;
};

// Applies one header line (inside `text`) to the facts and keeps it in `lines` unless the rules
// leave it out of the map. Returns the parse kind that refuses the head, or none.
std::optional<H1ParseKind> request_line(RequestFacts& f, bool http10, std::string_view text,
                                        const HeaderSlot& line, Vec<HeaderSlot>& lines) noexcept {
  const Steer steer = steer_of(line.name.in(text));
  if (steer == Steer::Other) {
    lines.push_back(line);
    return std::nullopt;
  }
  const std::string_view value = line.value.in(text);
  switch (steer) {
    case Steer::ContentLength: {
      // After a Transfer-Encoding the length no longer frames the body: the line is dropped.
      if (f.te_seen) {
        f.cl_seen = true;
        return std::nullopt;
      }
      auto n = parse_content_length_value(value);
      if (!n) return H1ParseKind::HeaderContentLengthInvalid;
      if (f.has_length) {
        if (f.length != *n) return H1ParseKind::HeaderContentLengthInvalid;
        return std::nullopt;  // a repeat of the same length is kept once
      }
      if (*n >= kContentLengthLimit) return H1ParseKind::TooLarge;
      f.has_length = true;
      f.length = *n;
      f.length_line = lines.size();
      f.body = BodyKind::Length;
      f.cl_seen = true;
      break;
    }
    case Steer::TransferEncoding:
      if (http10) return H1ParseKind::HeaderTransferEncodingUnexpected;
      // The one Content-Length line kept so far goes: repeats were never kept, and lines after
      // a Transfer-Encoding are dropped.
      if (f.has_length) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(f.length_line));
        f.has_length = false;
      }
      f.last_coding_chunked = value_ends_in_chunked(value);
      if (f.last_coding_chunked) f.body = BodyKind::Chunked;
      f.te_seen = true;
      break;
    case Steer::Connection:
      f.keep_alive.connection_line(value);
      break;
    case Steer::Expect:
      f.expect_continue = value.size() == 12 && token_eq(value, "100-continue");
      break;
    case Steer::Upgrade:
      f.upgrade = !http10;
      break;
    case Steer::Te:
      f.allow_trailers = f.allow_trailers || connection_has_token(value, "trailers");
      break;
    case Steer::Other:
      break;
  }
  lines.push_back(line);
  return std::nullopt;
}

// ---- response heads --------------------------------------------------------------------------

H1ParseKind response_tokenize_kind(TokenizeError e) noexcept {
  switch (e) {
    case TokenizeError::HeaderName:
    case TokenizeError::HeaderValue:
    case TokenizeError::NewLine:
    case TokenizeError::Token:
      return H1ParseKind::HeaderToken;
    case TokenizeError::Status:
      return H1ParseKind::Status;
    case TokenizeError::TooManyHeaders:
      return H1ParseKind::TooLarge;
    case TokenizeError::Version:
      return H1ParseKind::Version;
  }
  CV_UNREACHABLE("a known tokenizer error");
}

// The body framing of a response head, decided by the first rule that applies.
struct ResponseFraming {
  bool informational = false;  // a 1xx head to skip
  std::optional<H1ParseKind> refused;
  BodyKind body = BodyKind::Empty;
  uint64_t length = 0;
  bool upgrade = false;
  // Transfer-Encoding framed the body while a Content-Length said otherwise (RFC 9112 section
  // 6.3: a possible smuggling or splitting attempt): the length is dropped and the connection
  // is not reused, as for a request.
  bool length_overridden = false;
};

ResponseFraming response_framing(uint16_t status, const vocab::OwnedMethod* method, bool http10,
                                 const HeaderFields& fields) noexcept {
  ResponseFraming f;
  if (status == 101) {
    f.upgrade = true;
    return f;
  }
  if (status >= 100 && status <= 199) {
    f.informational = true;
    return f;
  }
  if (status == 204 || status == 304) return f;
  if (method && method->kind() == vocab::MethodKind::Head) return f;
  if (method && method->kind() == vocab::MethodKind::Connect && status >= 200 && status <= 299) {
    f.upgrade = true;
    return f;
  }
  if (fields.contains("transfer-encoding")) {
    if (http10) {
      f.refused = H1ParseKind::HeaderTransferEncodingUnexpected;
      return f;
    }
    f.body = is_transfer_encoding_chunked(fields) ? BodyKind::Chunked : BodyKind::Close;
    f.length_overridden = fields.contains("content-length");
    return f;
  }
  if (auto n = parse_content_length(fields)) {
    if (*n >= kContentLengthLimit) {
      f.refused = H1ParseKind::TooLarge;
    } else if (*n != 0) {
      f.body = BodyKind::Length;
      f.length = *n;
    }
    return f;
  }
  if (fields.contains("content-length")) {
    f.refused = H1ParseKind::HeaderContentLengthInvalid;
    return f;
  }
  f.body = BodyKind::Close;
  return f;
}

// Removes a parsed head of `n` bytes from the front of the read buffer. Its fields refer into
// the returned bytes, so whatever block they live in stays alive as long as the head does. A head
// that fills most of its block shares it (no copy); one read together with much more (a small
// head and a large body in one segment) is copied out, so that no head keeps more than twice its
// own size or its size and kHeadBlockSlack bytes alive.
constexpr std::size_t kHeadBlockSlack = 4096;

Bytes take_head(Codec& codec, std::size_t n) noexcept {
  const std::size_t block = codec.read_buf.block_size();
  codec.scan.reset();
  if (block > 2 * n && block - n > kHeadBlockSlack) {
    Bytes head = Bytes::copy_from(codec.read_buf.data(), n);
    codec.read_buf.advance(n);
    return head;
  }
  return codec.read_buf.split_frozen(n);
}

// Puts a head that was split off for parsing back at the front of the read buffer, so that a
// refused response leaves its bytes where they were. Failures only: this copies.
void unsplit_head(Codec& codec, const Bytes& head) noexcept {
  BytesMut b(head.size() + codec.read_buf.size());
  b.append(head.view());
  b.append(codec.read_buf.view());
  codec.read_buf = static_cast<BytesMut&&>(b);
  codec.scan.reset();
}

}  // namespace

http::HeaderFields file_header_lines(const Bytes& head, const Vec<HeaderSlot>& lines) noexcept {
  HeaderFields out;
  const bool filed = file_lines(out, head, lines);
  // parse_request refused every head whose names would not fit.
  CV_ASSERT(filed, "a parsed request head fits a header map");
  return out;
}

http::HeaderFields RequestHead::fields() const noexcept { return file_header_lines(head, lines); }

HeadOutcome<RequestHead> parse_request(Codec& codec, std::string_view data) noexcept {
  const CodecConfig& cfg = codec.config();
  codec.feed(data);
  if (codec.read_buf.empty()) return incomplete<RequestHead>();

  const std::size_t slot_count = cfg.max_headers.value_or(CodecConfig::kDefaultHeaderSlots);
  SlotStorage storage(slot_count, codec.read_buf.size());
  HeaderSlot* slots = storage.get();
  std::string_view buf = codec.read_buf.view();
  HeadResult r = tokenize_request(buf, slots, slot_count, cfg.ignore_invalid_headers, &codec.scan);

  if (r.incomplete()) {
    if (buf.size() >= cfg.max_buf_size) return refuse_buffered(codec, H1ParseKind::TooLarge);
    return incomplete<RequestHead>();
  }
  if (r.failed()) {
    // The tokenizer refuses "HTTP/2" at its first digit; until the whole preface is here the
    // bytes may still be one.
    if (is_preface_prefix(buf)) return incomplete<RequestHead>();
    return refuse_buffered(codec, request_tokenize_kind(r));
  }

  // Checks that leave the head in the buffer.
  if (r.target.len > kMaxRequestTarget) return refuse_buffered(codec, H1ParseKind::UriTooLong);
  std::optional<vocab::Method> method = vocab::Method::parse(r.method.in(buf));
  if (!method) return refuse_buffered(codec, H1ParseKind::Method);
  for (std::size_t i = 0; i < r.header_count; ++i)
    if (slots[i].name.len > kMaxHeaderName) return refuse_buffered(codec, H1ParseKind::TooLarge);

  HeadOutcome<RequestHead> out;
  RequestHead& h = out.head;
  h.head = take_head(codec, r.head_len);
  const std::string_view text = h.head.view();  // the same bytes `buf` showed, now shared

  std::optional<vocab::Uri> uri = vocab::Uri::parse(r.target.in(text));
  if (!uri) return refuse_request(codec, H1ParseKind::Uri);

  h.http10 = r.minor_version == 0;
  h.is_connect = method->is(vocab::MethodKind::Connect);
  RequestFacts f{KeepAlive{!h.http10}, h.is_connect};
  h.lines.reserve(r.header_count);
  for (std::size_t i = 0; i < r.header_count; ++i)
    if (auto k = request_line(f, h.http10, text, slots[i], h.lines)) return refuse_request(codec, *k);
  if (f.te_seen && !f.last_coding_chunked)
    return refuse_request(codec, H1ParseKind::HeaderTransferEncodingInvalid);
  // Only a head with more lines than a map holds names can hold too many distinct names; that
  // takes a `max_headers` far above the default, so only such a head is filed here to find out.
  if (h.lines.size() > HeaderFields::kMaxNames) {
    HeaderFields trial;
    if (!file_lines(trial, h.head, h.lines)) return refuse_request(codec, H1ParseKind::TooLarge);
  }

  h.keep_alive = f.keep_alive.verdict() && !(f.te_seen && f.cl_seen);
  h.expect_continue = f.expect_continue;
  h.is_upgrade = f.upgrade;
  h.allow_trailers = f.allow_trailers;
  h.target = (!uri->has_scheme() && !uri->has_authority()) ? uri->path_and_query() : uri->text();
  h.body = f.body;
  h.content_length = f.body == BodyKind::Length ? f.length : 0;
  h.method = vocab::OwnedMethod(*method, h.head);

  codec.method = h.method;
  codec.trailers_allowed = h.allow_trailers;
  out.status = HeadStatus::Complete;
  return out;
}

HeadOutcome<ResponseHead> receive_head(Codec& codec, std::string_view data) noexcept {
  const CodecConfig& cfg = codec.config();
  codec.feed(data);
  const vocab::OwnedMethod* method = codec.method ? &*codec.method : nullptr;
  static_assert(kResponseHeaderSlots <= kInlineSlots, "response slots need no allocation");
  SlotStorage storage(kResponseHeaderSlots, codec.read_buf.size());
  HeaderSlot* slots = storage.get();

  for (;;) {
    if (codec.read_buf.empty()) return incomplete<ResponseHead>();
    std::string_view buf = codec.read_buf.view();
    HeadResult r = tokenize_response(buf, slots, kResponseHeaderSlots, false, &codec.scan);
    if (r.incomplete()) {
      if (buf.size() >= cfg.max_buf_size) return failure<ResponseHead>(H1ParseKind::TooLarge);
      return incomplete<ResponseHead>();
    }
    if (r.failed()) return failure<ResponseHead>(response_tokenize_kind(r.error));
    if (r.status_code < 100) return failure<ResponseHead>(H1ParseKind::Status);

    Bytes head = take_head(codec, r.head_len);
    const std::string_view text = head.view();

    HeadOutcome<ResponseHead> out;
    ResponseHead& h = out.head;
    h.status = r.status_code;
    h.http10 = r.minor_version == 0;
    KeepAlive keep_alive{!h.http10};
    h.fields.reserve(r.header_count);
    SliceBatch values(head, r.header_count);
    FieldName::ReceivedNames& names = FieldName::received_names();
    for (std::size_t i = 0; i < r.header_count; ++i) {
      std::optional<bool> filed = file_line(h.fields, names, head, text, slots[i], values);
      if (!filed) {
        unsplit_head(codec, head);
        return failure<ResponseHead>(H1ParseKind::Internal);
      }
      // Never full: a response has at most kResponseHeaderSlots lines.
      CV_ASSERT(*filed, "a response head fits a header map");
      if (steer_of(slots[i].name.in(text)) == Steer::Connection)
        keep_alive.connection_line(slots[i].value.in(text));
    }

    ResponseFraming f = response_framing(h.status, method, h.http10, h.fields);
    if (f.informational) continue;
    if (f.refused) {
      unsplit_head(codec, head);
      return failure<ResponseHead>(*f.refused);
    }
    if (f.length_overridden) h.fields.remove("content-length");
    h.body = f.body;
    h.content_length = f.length;
    h.is_upgrade = f.upgrade;
    h.keep_alive = keep_alive.verdict() && !f.upgrade && !f.length_overridden;
    h.wants_keep_alive =
        h.keep_alive && h.body != BodyKind::Close && !codec.request_connection_close;
    out.status = HeadStatus::Complete;
    return out;
  }
}

}  // namespace corvale::h1
