#include "engine/http2/hpack_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/base/invariant.h"
#include "engine/http2/hpack_huffman.h"
#include "engine/vocab/header_names.h"
#include "engine/vocab/method.h"

namespace corvale::h2::hpack {

namespace {

using R = DecodeResult;

// Bytes of a lower-case header name as HPACK admits them: token characters without the
// upper-case letters, and '"'. A name holding '"' is no token, so the message is malformed
// (marked at admission), but the block still decodes and such a name may enter the table.
constexpr std::array<bool, 256> make_lower_name_chars() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (char c : std::string_view("!\"#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kLowerNameChar = make_lower_name_chars();

bool valid_lower_name(std::string_view n) noexcept {
  if (n.empty() || n.size() > http::FieldName::kMaxLen) return false;
  bool ok = true;
  for (unsigned char c : n) ok &= kLowerNameChar[c];
  return ok;
}

// Three ASCII digits, the first 1 to 9.
bool parse_status(std::string_view v, uint16_t* out) noexcept {
  if (v.size() != 3) return false;
  unsigned a = static_cast<unsigned char>(v[0]) - '0';
  unsigned b = static_cast<unsigned char>(v[1]) - '0';
  unsigned c = static_cast<unsigned char>(v[2]) - '0';
  if (a - 1 > 8 || b > 9 || c > 9) return false;
  *out = static_cast<uint16_t>(a * 100 + b * 10 + c);
  return true;
}

bool valid_utf8(std::string_view v) noexcept {
  auto s = reinterpret_cast<const unsigned char*>(v.data());
  std::size_t n = v.size(), i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      if (c == 0xE0 && s[i + 1] < 0xA0) return false;  // overlong
      if (c == 0xED && s[i + 1] > 0x9F) return false;  // surrogates
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xF0 && s[i + 1] < 0x90) return false;  // overlong
      if (c == 0xF4 && s[i + 1] > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The value rule of each kind; `indexed_name` tells a :status whose name came from the table.
R check_value(HeaderKind kind, std::string_view v, bool indexed_name, bool value_bytes_known,
              uint16_t* status) noexcept {
  switch (kind) {
    case HeaderKind::Field:
      return value_bytes_known || http::FieldValue::valid(v) ? R::Ok : R::InvalidUtf8;
    case HeaderKind::Authority:
    case HeaderKind::Scheme:
    case HeaderKind::Path:
    case HeaderKind::Protocol:
      return valid_utf8(v) ? R::Ok : R::InvalidUtf8;
    case HeaderKind::Method:
      return vocab::Method::parse(v) ? R::Ok : R::InvalidUtf8;
    case HeaderKind::Status:
      if (parse_status(v, status)) return R::Ok;
      return indexed_name ? R::InvalidStatusCode : R::InvalidUtf8;
  }
  CV_UNREACHABLE("header kind");
}

// RFC 7541 section 5.1, at most 5 octets in all. `p` points at the prefix octet (p < end).
R read_int(const unsigned char*& p, const unsigned char* end, unsigned prefix,
           uint64_t* out) noexcept {
  const uint64_t mask = (uint64_t{1} << prefix) - 1;
  uint64_t v = *p++ & mask;
  if (v < mask) {
    *out = v;
    return R::Ok;
  }
  for (unsigned i = 0; i < 4; ++i) {
    if (p == end) return R::NeedMoreIntegerUnderflow;
    unsigned char c = *p++;
    v += static_cast<uint64_t>(c & 0x7F) << (7 * i);
    if (!(c & 0x80)) {
      *out = v;
      return R::Ok;
    }
  }
  return R::IntegerOverflow;
}

// A decoded name lying in `src` that passed valid_lower_name and is no standard name: shared as
// a field name, or, for a name that is no token (one holding '"'), kept as it is; admission
// marks such a field malformed.
http::FieldName shared_name(const Bytes& src, std::string_view raw) noexcept {
  if (raw.find('"') == std::string_view::npos) return http::FieldName::shared_checked(src, raw);
  return http::FieldName::unchecked_shared(src, raw);
}

inline bool connection_specific(std::string_view n) noexcept {
  switch (n.size()) {
    case 7: return n == "upgrade";
    case 10: return n == "connection" || n == "keep-alive";
    case 16: return n == "proxy-connection";
    case 17: return n == "transfer-encoding";
    default: return false;
  }
}

// The abuse cap: four times the soft limit, saturating.
inline uint64_t abuse_cap(uint64_t max) noexcept {
  return max > UINT64_MAX / 4 ? UINT64_MAX : max * 4;
}

// Counts a field's size against the abuse cap; false when the cap is passed.
inline bool count_size(HeaderBlock& b, uint64_t size, uint64_t cap) noexcept {
  b.decoded_size = b.decoded_size > UINT64_MAX - size ? UINT64_MAX : b.decoded_size + size;
  return b.decoded_size <= cap;
}

// admit_decoded_field for a field that is handed over (an rvalue) or copied from where it stays
// (a table entry), with the abuse cap worked out once per pass.
template <class F>
inline bool admit(HeaderBlock& b, F&& f, uint64_t max, uint64_t cap) noexcept {
  if (f.kind == HeaderKind::Field) {
    std::string_view n = f.name.view();
    if (connection_specific(n) || (n == "te" && f.value.view() != "trailers") ||
        (f.name.standard_index() < 0 && n.find('"') != std::string_view::npos)) {
      b.malformed = true;
      return false;
    }
    b.regular_seen = true;
    const uint64_t size = n.size() + f.value.bytes.size() + kEntryOverhead;
    if (!count_size(b, size, cap)) return true;
    if (b.decoded_size < max && !b.is_over_size) {
      if (b.fields.append(static_cast<F&&>(f).name, static_cast<F&&>(f).value))
        b.field_size += size;
      else
        b.is_over_size = true;
    } else {
      b.is_over_size = true;
    }
    return false;
  }
  // A control byte inside :path or :authority would reach the application as part of the
  // target; such a message is malformed like any other field value with one.
  if (b.regular_seen || b.pseudo.has(f.kind) || !http::FieldValue::valid(f.value.view())) {
    b.malformed = true;
    return false;
  }
  if (!count_size(b, f.size(), cap)) return true;
  if (b.decoded_size < max && !b.is_over_size) {
    HpackHeader stored(static_cast<F&&>(f));
    b.pseudo.store(static_cast<HpackHeader&&>(stored));
  } else {
    b.is_over_size = true;
  }
  return false;
}

// A string of the representation being decoded: raw, at an offset of the input, or Huffman
// decoded, at an offset of the scratch buffer.
struct Str {
  bool huffman = false;
  bool value_bytes = false;  // Huffman decoded and known to hold only field-value bytes
  std::size_t off = 0;
  std::size_t len = 0;
};

// Where decoded fields go: each sink takes a field handed over or one that stays in a table.
struct AdmitSink {
  HeaderBlock* block;
  uint64_t max;
  uint64_t cap;
  bool operator()(HpackHeader&& f) noexcept {
    return admit(*block, static_cast<HpackHeader&&>(f), max, cap);
  }
  bool operator()(const HpackHeader& f) noexcept { return admit(*block, f, max, cap); }
};

struct CallbackSink {
  HpackDecoder::FieldSink fn;
  void* ctx;
  bool operator()(HpackHeader&& f) noexcept {
    fn(ctx, static_cast<HpackHeader&&>(f));
    return false;
  }
  bool operator()(const HpackHeader& f) noexcept {
    HpackHeader copy = f;
    fn(ctx, static_cast<HpackHeader&&>(copy));
    return false;
  }
};

}  // namespace

std::string_view decode_result_text(DecodeResult r) noexcept {
  switch (r) {
    case R::NeedMoreUnexpectedEndOfStream: return "NeedMore(UnexpectedEndOfStream)";
    case R::NeedMoreIntegerUnderflow: return "NeedMore(IntegerUnderflow)";
    case R::NeedMoreStringUnderflow: return "NeedMore(StringUnderflow)";
    case R::InvalidRepresentation: return "InvalidRepresentation";
    case R::InvalidIntegerPrefix: return "InvalidIntegerPrefix";
    case R::InvalidTableIndex: return "InvalidTableIndex";
    case R::InvalidHuffmanCode: return "InvalidHuffmanCode";
    case R::InvalidUtf8: return "InvalidUtf8";
    case R::InvalidStatusCode: return "InvalidStatusCode";
    case R::InvalidPseudoheader: return "InvalidPseudoheader";
    case R::InvalidMaxDynamicSize: return "InvalidMaxDynamicSize";
    case R::IntegerOverflow: return "IntegerOverflow";
    case R::MalformedMessage: return "MalformedMessage";
    case R::HeaderListWayTooLarge: return "HeaderListWayTooLarge";
    case R::Ok: return "Ok";
  }
  CV_UNREACHABLE("decode result");
}

bool admit_decoded_field(HeaderBlock& b, HpackHeader&& f, uint64_t max) noexcept {
  return admit(b, static_cast<HpackHeader&&>(f), max, abuse_cap(max));
}

HpackDecoder::HpackDecoder() noexcept : table_(kDefaultHeaderTableSize), scratch_(kScratchCapacity) {}

HpackDecoder HpackDecoder::clone_for_testing() const noexcept {
  HpackDecoder d;
  d.max_size_update_ = max_size_update_;
  d.last_max_update_ = last_max_update_;
  d.table_.set_max_size(table_.max_size());
  for (std::size_t age = table_.len(); age-- > 0;) d.table_.insert(*table_.get(age));
  return d;
}

void HpackDecoder::set_max_size_update(uint64_t size) noexcept {
  if (max_size_update_ && *max_size_update_ > size) return;
  max_size_update_ = size;
}

namespace {

// The entry at a combined-table index, or null (table_get, inlined into the decoding loop).
inline const HpackHeader* entry_at(const DynamicTable& table, uint64_t index) noexcept {
  static const HpackHeader* const static_entries = static_entry(1);
  if (index - 1 < kStaticTableLen) return static_entries + (index - 1);
  if (index == 0) return nullptr;
  return table.get(index - kDynamicBase);
}

}  // namespace

const HpackHeader* HpackDecoder::table_get(uint64_t index) const noexcept {
  return entry_at(table_, index);
}

Bytes HpackDecoder::entry_bytes(std::string_view name, std::string_view value) noexcept {
  const std::size_t n = name.size() + value.size();
  if (n > kEntryArenaCapacity / 4) return Bytes::concat(name, value);
  if (entry_arena_.capacity() - entry_arena_.size() < n) {
    // Entries split off earlier keep the old block while they are in the table or admitted.
    entry_arena_ = BytesMut(kEntryArenaCapacity);
  }
  entry_arena_.append(name);
  entry_arena_.append(value);
  return entry_arena_.split_frozen(n);
}

unsigned char* HpackDecoder::scratch_room(std::size_t n) noexcept {
  if (scratch_.capacity() - scratch_.size() < n) {
    // Strings split off earlier still share the old block: start a new one rather than growing
    // by small steps, carrying over what this representation decoded so far.
    BytesMut fresh(std::max<std::size_t>(kScratchCapacity, scratch_.size() + n));
    fresh.append(scratch_.view());
    scratch_ = static_cast<BytesMut&&>(fresh);
  }
  return scratch_.data() + scratch_.size();
}

template <class Sink>
DecodeResult HpackDecoder::run_pass(HeaderBlock& block, BytesMut& buf, Sink& sink,
                                    bool* stopped) noexcept {
  if (!block.started) {
    block.started = true;
    // Room for the fields a block of this size usually holds (few bytes each once the table is
    // warm), instead of growing step by step; kept small enough for the allocator's fast path.
    if (block.fields.empty()) block.fields.reserve(std::clamp<std::size_t>(buf.size() / 2, 6, 12));
    if (max_size_update_) {
      last_max_update_ = *max_size_update_;
      max_size_update_.reset();
    }
  }
  CV_ASSERT(scratch_.empty(), "scratch holds nothing between representations");

  while (!buf.empty()) {
    const unsigned char* const base = buf.data();
    const unsigned char* const end = base + buf.size();
    const unsigned char* p = base;
    const unsigned char first = *p;
    R r;

    if (first & 0x80) {  // indexed field
      uint64_t index;
      if ((r = read_int(p, end, 7, &index)) != R::Ok) return r;
      const HpackHeader* e = entry_at(table_, index);
      if (!e) return R::InvalidTableIndex;
      buf.advance(static_cast<std::size_t>(p - base));
      block.field_seen = true;
      // Admission copies what it keeps straight from the table entry.
      if (sink(*e)) {
        *stopped = true;
        return R::Ok;
      }
      continue;
    }

    if ((first & 0xE0) == 0x20) {  // dynamic table size update
      if (block.field_seen) return R::InvalidMaxDynamicSize;
      uint64_t size;
      if ((r = read_int(p, end, 5, &size)) != R::Ok) return r;
      if (size > last_max_update_) return R::InvalidMaxDynamicSize;
      table_.set_max_size(size);
      buf.advance(static_cast<std::size_t>(p - base));
      continue;
    }

    // Literal field: with incremental indexing (01), without indexing (0000), never indexed
    // (0001). Never-indexed fields are decoded like the others.
    const bool indexing = (first & 0x40) != 0;
    uint64_t name_index;
    if ((r = read_int(p, end, indexing ? 6 : 4, &name_index)) != R::Ok) return r;
    const HpackHeader* name_entry = nullptr;
    Str name, value;
    auto read_string = [&](Str* s) -> R {
      if (p == end) return R::NeedMoreUnexpectedEndOfStream;
      const bool huffman = (*p & 0x80) != 0;
      uint64_t len;
      R rr = read_int(p, end, 7, &len);
      if (rr != R::Ok) return rr;
      if (len > static_cast<uint64_t>(end - p)) return R::NeedMoreStringUnderflow;
      s->huffman = huffman;
      if (!huffman) {
        s->off = static_cast<std::size_t>(p - base);
        s->len = len;
      } else {
        s->off = scratch_.size();
        unsigned char* dst = scratch_room(2 * len);
        std::size_t n = 0;
        if (!huffman_decode(p, len, dst, &n, &s->value_bytes)) return R::InvalidHuffmanCode;
        scratch_.commit(n);
        s->len = n;
      }
      p += len;
      return R::Ok;
    };
    if (name_index != 0) {
      name_entry = entry_at(table_, name_index);
      if (!name_entry) return R::InvalidTableIndex;
    } else if ((r = read_string(&name)) != R::Ok) {
      scratch_.clear();
      return r;
    }
    if ((r = read_string(&value)) != R::Ok) {
      scratch_.clear();
      return r;
    }
    auto view_of = [&](const Str& s) {
      const unsigned char* at = s.huffman ? scratch_.data() + s.off : base + s.off;
      return std::string_view(reinterpret_cast<const char*>(at), s.len);
    };
    const std::string_view nv = name_entry ? std::string_view() : view_of(name);
    const std::string_view vv = view_of(value);

    HeaderKind kind = HeaderKind::Field;
    uint16_t status = 0;
    const http::FieldName* std_name = nullptr;  // a literal name that is a standard one
    if (name_entry) {
      kind = name_entry->kind;
      r = check_value(kind, vv, true, value.value_bytes, &status);
    } else if (nv.empty()) {
      r = R::NeedMoreUnexpectedEndOfStream;
    } else if (nv[0] == ':') {
      std::optional<HeaderKind> k = pseudo_kind(nv);
      if (!k) {
        r = R::InvalidPseudoheader;
      } else {
        kind = *k;
        r = check_value(kind, vv, false, value.value_bytes, &status);
      }
    } else {
      kind = HeaderKind::Field;
      std_name = standard_field_name(nv);
      r = std_name || valid_lower_name(nv) ? check_value(kind, vv, false, value.value_bytes, &status)
                                           : R::InvalidUtf8;
    }
    if (r != R::Ok) {
      scratch_.clear();
      return r;
    }

    const std::size_t rep_len = static_cast<std::size_t>(p - base);
    HpackHeader field;
    field.kind = kind;
    field.status = status;
    if (indexing) {
      // The entry gets a block of its own holding its value and, unless the name is a standard
      // one, its name; the admitted field shares it.
      std::string_view name_copy;
      if (kind == HeaderKind::Field) {
        if (name_entry) {
          if (name_entry->name.standard_index() >= 0)
            field.name = name_entry->name;
          else
            name_copy = name_entry->name.view();
        } else {
          if (std_name)
            field.name = *std_name;
          else
            name_copy = nv;
        }
      }
      if (kind != HeaderKind::Status) {
        Bytes own = entry_bytes(name_copy, vv);
        // The name was checked as it arrived (or when its entry was made), and is no standard one.
        if (!name_copy.empty())
          field.name = shared_name(own, own.view().substr(0, name_copy.size()));
        if (!vv.empty()) {
          own.narrow_to(own.view().substr(name_copy.size()));
          field.value.bytes = static_cast<Bytes&&>(own);
        }
      }
      buf.advance(rep_len);
      scratch_.clear();
      table_.insert(field);
    } else {
      // Raw strings stay slices of the received bytes, decoded ones of the scratch buffer.
      const bool raw_used = (!value.huffman && !vv.empty()) ||
                            (kind == HeaderKind::Field && !name_entry && !name.huffman && !std_name);
      Bytes in, decoded;
      if (raw_used)
        in = buf.split_frozen(rep_len);
      else
        buf.advance(rep_len);
      if (!scratch_.empty()) decoded = scratch_.split_frozen(scratch_.size());
      if (kind == HeaderKind::Field) {
        if (name_entry)
          field.name = name_entry->name;
        else if (std_name)
          field.name = *std_name;
        else
          field.name = shared_name(name.huffman ? decoded : in, nv);
      }
      // The value takes over its source's reference: the name, if it came from the same bytes,
      // holds one of its own.
      if (kind != HeaderKind::Status) {
        Bytes& src = value.huffman ? decoded : in;
        src.narrow_to(vv);
        field.value.bytes = static_cast<Bytes&&>(src);
      }
    }
    block.field_seen = true;
    if (sink(static_cast<HpackHeader&&>(field))) {
      *stopped = true;
      return R::Ok;
    }
  }
  return R::Ok;
}

DecodeResult HpackDecoder::decode_header_block(HeaderBlock& block, BytesMut& buf,
                                               uint64_t max_header_list_size) noexcept {
  AdmitSink sink{&block, max_header_list_size, abuse_cap(max_header_list_size)};
  bool stopped = false;
  R r = run_pass(block, buf, sink, &stopped);
  if (stopped) return R::HeaderListWayTooLarge;
  if (r != R::Ok) return r;
  return block.malformed ? R::MalformedMessage : R::Ok;
}

DecodeResult HpackDecoder::decode_fields(HeaderBlock& block, BytesMut& buf, FieldSink fn,
                                         void* ctx) noexcept {
  CallbackSink sink{fn, ctx};
  bool stopped = false;
  return run_pass(block, buf, sink, &stopped);
}

}  // namespace corvale::h2::hpack
