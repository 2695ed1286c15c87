#include "engine/http2/hpack_encoder.h"

#include <cstring>

#include "engine/base/invariant.h"
#include "engine/base/swar.h"
#include "engine/http2/hpack_huffman.h"
#include "engine/vocab/header_names.h"

namespace corvale::h2::hpack {

namespace {

// Regular names that never enter the dynamic table: values that are unique per message or that
// should not be guessable by probing the table. By their static index.
bool never_indexed_name(uint64_t static_index) noexcept {
  switch (static_index) {
    case 21:  // age
    case 23:  // authorization
    case 28:  // content-length
    case 32:  // cookie
    case 34:  // etag
    case 40:  // if-modified-since
    case 41:  // if-none-match
    case 46:  // location
    case 55:  // set-cookie
      return true;
    default:
      return false;
  }
}

// The static table's answer for a field: an exact match and the first entry with its name.
void static_lookup(const FieldRef& f, uint64_t* exact, uint64_t* by_name) noexcept {
  std::string_view v = f.value;
  *exact = 0;
  switch (f.kind) {
    case HeaderKind::Authority:
      *by_name = 1;
      return;
    case HeaderKind::Method:
      *by_name = 2;
      if (v == "GET") *exact = 2;
      else if (v == "POST") *exact = 3;
      return;
    case HeaderKind::Path:
      *by_name = 4;
      if (v == "/") *exact = 4;
      else if (v == "/index.html") *exact = 5;
      return;
    case HeaderKind::Scheme:
      *by_name = 6;
      if (v == "http") *exact = 6;
      else if (v == "https") *exact = 7;
      return;
    case HeaderKind::Status:
      *by_name = 8;
      switch (f.status) {
        case 200: *exact = 8; break;
        case 204: *exact = 9; break;
        case 206: *exact = 10; break;
        case 304: *exact = 11; break;
        case 400: *exact = 12; break;
        case 404: *exact = 13; break;
        case 500: *exact = 14; break;
        default: break;
      }
      return;
    case HeaderKind::Protocol:
      *by_name = 0;
      return;
    case HeaderKind::Field:
      *by_name = static_name_index(*f.name);
      if (*by_name == 16 && v == "gzip, deflate") *exact = 16;
      return;
  }
  CV_UNREACHABLE("header kind");
}

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

constexpr uint64_t fnv_bytes(uint64_t h, const unsigned char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}
constexpr uint64_t fnv_u64(uint64_t h, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) h = (h ^ static_cast<unsigned char>(v >> (8 * i))) * kFnvPrime;
  return h;
}

// The name hash up to the name's own part, which depends only on the kind and, for a regular
// field, on whether the name is a standard one; worked out at compile time.
struct NameHashes {
  uint16_t by_kind[7] = {};                             // the pseudo-headers
  uint16_t standard[vocab::kStandardHeaderCount] = {};  // the standard names
  uint64_t other_prefix = 0;                            // a regular name's bytes follow
};
constexpr NameHashes make_name_hashes() {
  NameHashes t;
  for (uint64_t k = 1; k <= 6; ++k) t.by_kind[k] = static_cast<uint16_t>(fnv_u64(kFnvBasis, k));
  const uint64_t field = fnv_u64(kFnvBasis, 0);
  for (uint64_t i = 0; i < vocab::kStandardHeaderCount; ++i)
    t.standard[i] = static_cast<uint16_t>(fnv_u64(fnv_u64(field, 0), i));
  t.other_prefix = fnv_u64(field, 1);
  return t;
}
constexpr NameHashes kNameHashes = make_name_hashes();

void write_value(const FieldRef& f, BytesMut& out) noexcept {
  if (f.kind == HeaderKind::Status) {
    char d[3] = {static_cast<char>('0' + f.status / 100), static_cast<char>('0' + f.status / 10 % 10),
                 static_cast<char>('0' + f.status % 10)};
    encode_string(std::string_view(d, 3), out);
    return;
  }
  encode_string(f.value, out);
}

// The entry's field and a looked-up one: the same kind and, for regular fields, the same name.
bool same_name(const HpackHeader& e, const FieldRef& f) noexcept {
  if (e.kind != f.kind) return false;
  if (f.kind != HeaderKind::Field) return true;
  std::string_view a = e.name.view(), b = f.name->view();
  // Standard names share their static text, so most equal names are equal pointers.
  return a.size() == b.size() && (a.data() == b.data() || a == b);
}
bool same_field(const HpackHeader& e, const FieldRef& f) noexcept {
  if (!same_name(e, f)) return false;
  if (f.kind == HeaderKind::Status) return e.status == f.status;
  return e.value.view() == f.value;
}

}  // namespace

namespace {

// The prefixed-integer bytes of `value` into `buf` (room for 11); returns how many.
std::size_t integer_bytes(uint64_t value, unsigned prefix_bits, unsigned char first,
                          unsigned char* buf) noexcept {
  const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
  if (value < max) {
    buf[0] = static_cast<unsigned char>(first | value);
    return 1;
  }
  std::size_t n = 0;
  buf[n++] = static_cast<unsigned char>(first | max);
  value -= max;
  while (value >= 128) {
    buf[n++] = static_cast<unsigned char>(0x80 | (value & 0x7F));
    value >>= 7;
  }
  buf[n++] = static_cast<unsigned char>(value);
  return n;
}

// Strings up to this long are coded in one pass into room for their longest coding; longer ones
// are measured first, so that room is never reserved far beyond what they need.
constexpr std::size_t kOnePassString = 4096;

}  // namespace

void encode_integer(uint64_t value, unsigned prefix_bits, unsigned char first,
                    BytesMut& out) noexcept {
  const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
  if (value < max) {
    out.push_back(static_cast<unsigned char>(first | value));
    return;
  }
  unsigned char buf[11];
  out.append(buf, integer_bytes(value, prefix_bits, first, buf));
}

void encode_string(std::string_view s, BytesMut& out) noexcept {
  if (s.empty()) {
    out.push_back(0x00);
    return;
  }
  if (s.size() <= kOnePassString) {
    // Coded after one byte left for its length (no code is longer than 30 bits); a length of
    // 127 or more needs more bytes, and the coded bytes move up to make room.
    const std::size_t most = (s.size() * 30 + 7) / 8;
    unsigned char* dst = out.prepare(3 + most);
    const std::size_t n = huffman_encode(s, dst + 1);
    if (n < 127) {
      dst[0] = static_cast<unsigned char>(0x80 | n);
      out.commit(1 + n);
      return;
    }
    unsigned char len[11];
    const std::size_t k = integer_bytes(n, 7, 0x80, len);
    CV_ASSERT(k <= 3, "a short string's length takes at most three bytes");
    std::memmove(dst + k, dst + 1, n);
    std::memcpy(dst, len, k);
    out.commit(k + n);
    return;
  }
  const std::size_t n = huffman_encoded_len(s);
  encode_integer(n, 7, 0x80, out);
  unsigned char* dst = out.prepare(n);
  std::size_t written = huffman_encode(s, dst);
  CV_ASSERT(written == n, "Huffman length as computed");
  out.commit(n);
}

// ---- EncoderTable ------------------------------------------------------------------------------

uint16_t EncoderTable::name_hash(const FieldRef& f) noexcept {
  if (f.kind != HeaderKind::Field) return kNameHashes.by_kind[static_cast<unsigned>(f.kind)];
  const int std_idx = f.name->standard_index();
  if (std_idx >= 0) return kNameHashes.standard[std_idx];
  std::string_view n = f.name->view();
  auto bytes = reinterpret_cast<const unsigned char*>(n.data());
  return static_cast<uint16_t>(fnv_bytes(kNameHashes.other_prefix, bytes, n.size()));
}

namespace {

using swar::load;

inline uint64_t mix(uint64_t h, uint64_t w) noexcept {
  h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

}  // namespace

uint32_t EncoderTable::value_hash(const FieldRef& f) noexcept {
  if (f.kind == HeaderKind::Status) return f.status;
  // Two independent lanes of 8-byte words, and the last bytes as whole (overlapping) words:
  // the hash only screens out unequal values before they are compared, so it needs to be quick
  // more than it needs to be strong. The length seeds it, so overlapping words stay unambiguous.
  std::string_view v = f.value;
  const char* p = v.data();
  const std::size_t n = v.size();
  uint64_t a = kFnvBasis ^ n, b = kFnvPrime + n;
  if (n >= 16) {
    std::size_t i = 0;
    for (; n - i > 16; i += 16) {
      a = mix(a, load(p + i));
      b = mix(b, load(p + i + 8));
    }
    a = mix(a, load(p + n - 16));
    b = mix(b, load(p + n - 8));
  } else if (n >= 8) {
    a = mix(a, load(p));
    b = mix(b, load(p + n - 8));
  } else if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    a = mix(a, (uint64_t{hi} << 32) | lo);
  } else if (n > 0) {
    auto byte = [&](std::size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    a = mix(a, byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
  }
  const uint64_t h = mix(a, b);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

const HpackHeader* EncoderTable::entry(std::size_t pos) const noexcept {
  if (pos >= len_) return nullptr;
  return &at(inserted_ - 1 - pos).field;
}

std::size_t EncoderTable::find_slot(const FieldRef& f, uint16_t hash) const noexcept {
  if (index_.empty()) return SIZE_MAX;
  const std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  for (std::size_t d = 0;; ++d, i = (i + 1) & mask) {
    const Slot& s = index_[i];
    if (s.oldest == kNone) return SIZE_MAX;
    if (((i - (s.hash & mask)) & mask) < d) return SIZE_MAX;
    if (s.hash == hash && same_name(at(s.oldest).field, f)) return i;
  }
}

void EncoderTable::index_insert(uint64_t id, uint16_t hash) noexcept {
  if (index_.empty()) {
    index_.assign(8, Slot());
  } else if (names_ + 1 > index_.size() - index_.size() / 4) {
    grow_index();
  }
  const std::size_t mask = index_.size() - 1;
  Slot carried{id, id, hash};
  std::size_t i = hash & mask;
  for (std::size_t d = 0;; ++d, i = (i + 1) & mask) {
    Slot& s = index_[i];
    if (s.oldest == kNone) {
      s = carried;
      ++names_;
      return;
    }
    std::size_t sd = (i - (s.hash & mask)) & mask;
    if (sd < d) {
      // Robin Hood: the newcomer is farther from home; it takes the slot and the occupant moves on.
      Slot t = s;
      s = carried;
      carried = t;
      d = sd;
    }
  }
}

void EncoderTable::index_remove(std::size_t slot) noexcept {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = slot;
  for (;;) {
    std::size_t j = (i + 1) & mask;
    const Slot& next = index_[j];
    if (next.oldest == kNone || ((j - (next.hash & mask)) & mask) == 0) break;
    index_[i] = next;
    i = j;
  }
  index_[i] = Slot();
  --names_;
}

void EncoderTable::grow_index() noexcept {
  Vec<Slot> old(index_.size() * 2, Slot());
  old.swap(index_);
  names_ = 0;
  for (const Slot& s : old) {
    if (s.oldest == kNone) continue;
    const std::size_t mask = index_.size() - 1;
    Slot carried = s;
    std::size_t i = s.hash & mask;
    for (std::size_t d = 0;; ++d, i = (i + 1) & mask) {
      Slot& t = index_[i];
      if (t.oldest == kNone) {
        t = carried;
        ++names_;
        break;
      }
      std::size_t td = (i - (t.hash & mask)) & mask;
      if (td < d) {
        Slot x = t;
        t = carried;
        carried = x;
        d = td;
      }
    }
  }
}

void EncoderTable::evict_oldest() noexcept {
  CV_ASSERT(len_ > 0, "evicting from a non-empty table");
  const uint64_t id = inserted_ - len_;
  Entry& e = at(id);
  size_ -= e.field.size();
  // The oldest entry of the table is the oldest of its name, so its name's slot points at it.
  const std::size_t mask = index_.size() - 1;
  std::size_t i = e.hash & mask;
  while (index_[i].oldest != id) i = (i + 1) & mask;
  if (e.next != kNone)
    index_[i].oldest = e.next;
  else
    index_remove(i);
  e = Entry();
  --len_;
}

void EncoderTable::evict_to_fit() noexcept {
  while (size_ > max_size_) evict_oldest();
}

void EncoderTable::add(const FieldRef& f, uint16_t hash, uint32_t value_hash,
                       const Bytes& value_bytes) noexcept {
  size_ += f.size();
  evict_to_fit();
  if (len_ == ring_.size()) {
    std::size_t cap = ring_.empty() ? 8 : ring_.size() * 2;
    Vec<Entry> grown(cap);
    for (uint64_t i = inserted_ - len_; i < inserted_; ++i)
      grown[i & (cap - 1)] = static_cast<Entry&&>(ring_[i & (ring_.size() - 1)]);
    ring_.swap(grown);
  }
  const uint64_t id = inserted_++;
  Entry& e = at(id);
  e.field.kind = f.kind;
  e.field.status = f.status;
  e.field.name = f.kind == HeaderKind::Field ? *f.name : http::FieldName();
  e.field.value.bytes = f.kind != HeaderKind::Status ? value_bytes : Bytes();
  e.field.value.sensitive = false;
  e.hash = hash;
  e.value_hash = value_hash;
  e.next = kNone;
  ++len_;
  std::size_t s = find_slot(f, hash);
  if (s != SIZE_MAX) {
    at(index_[s].newest).next = id;
    index_[s].newest = id;
  } else {
    index_insert(id, hash);
  }
}

void EncoderTable::resize(uint64_t max_size) noexcept {
  max_size_ = max_size;
  if (max_size == 0) {
    for (uint64_t i = inserted_ - len_; i < inserted_; ++i) at(i) = Entry();
    for (Slot& s : index_) s = Slot();
    names_ = 0;
    inserted_ = 0;
    len_ = 0;
    size_ = 0;
    return;
  }
  evict_to_fit();
}

FieldIndex EncoderTable::index_field(const FieldRef& f, const Bytes& value_bytes) noexcept {
  uint64_t exact, by_name;
  static_lookup(f, &exact, &by_name);
  if (f.kind == HeaderKind::Path || (f.kind == HeaderKind::Field && never_indexed_name(by_name)))
    return exact ? FieldIndex{FieldIndexKind::Indexed, exact} : FieldIndex{FieldIndexKind::Name, by_name};
  if (exact) return {FieldIndexKind::Indexed, exact};
  if (f.size() * 4 > max_size_ * 3)
    return by_name ? FieldIndex{FieldIndexKind::Name, by_name} : FieldIndex{FieldIndexKind::NotIndexed};

  const bool sensitive = f.sensitive;
  const uint16_t hash = name_hash(f);
  const std::size_t s = find_slot(f, hash);
  const uint32_t vh = value_hash(f);
  if (s != SIZE_MAX) {
    for (uint64_t id = index_[s].oldest; id != kNone; id = at(id).next) {
      const Entry& e = at(id);
      if (e.value_hash == vh && same_field(e.field, f))
        return {FieldIndexKind::Indexed, kDynamicBase + position(id)};
    }
    const uint64_t newest = kDynamicBase + position(index_[s].newest);
    if (sensitive) return {FieldIndexKind::Name, newest};
    add(f, hash, vh, value_bytes);
    return {FieldIndexKind::InsertedValue, by_name ? by_name : newest};
  }
  if (sensitive)
    return by_name ? FieldIndex{FieldIndexKind::Name, by_name} : FieldIndex{FieldIndexKind::NotIndexed};
  add(f, hash, vh, value_bytes);
  return by_name ? FieldIndex{FieldIndexKind::InsertedValue, by_name} : FieldIndex{FieldIndexKind::Inserted};
}

// ---- HpackEncoder ------------------------------------------------------------------------------

void HpackEncoder::update_max_size(uint64_t size) noexcept {
  const uint64_t m = table_.max_size();
  switch (pending_.kind) {
    case SizeUpdate::Kind::None:
      if (size != m) pending_ = {SizeUpdate::Kind::One, size, 0};
      return;
    case SizeUpdate::Kind::One:
      if (size > pending_.first && pending_.first <= m)
        pending_ = {SizeUpdate::Kind::Two, pending_.first, size};
      else
        pending_ = {SizeUpdate::Kind::One, size, 0};
      return;
    case SizeUpdate::Kind::Two:
      if (size < pending_.first)
        pending_ = {SizeUpdate::Kind::One, size, 0};
      else
        pending_.second = size;
      return;
  }
}

void HpackEncoder::write_field(const FieldRef& f, FieldIndex idx, BytesMut& out) noexcept {
  const unsigned char literal = f.sensitive ? 0x10 : 0x00;
  switch (idx.kind) {
    case FieldIndexKind::Indexed:
      encode_integer(idx.index, 7, 0x80, out);
      return;
    case FieldIndexKind::Name:
      encode_integer(idx.index, 4, literal, out);
      write_value(f, out);
      return;
    case FieldIndexKind::Inserted:
      out.push_back(0x40);
      encode_string(f.name_view(), out);
      write_value(f, out);
      return;
    case FieldIndexKind::InsertedValue:
      encode_integer(idx.index, 6, 0x40, out);
      write_value(f, out);
      return;
    case FieldIndexKind::NotIndexed:
      out.push_back(literal);
      encode_string(f.name_view(), out);
      write_value(f, out);
      return;
  }
}

void HpackEncoder::encode_block(const PseudoHeaders& pseudo, const http::HeaderFields& fields,
                                BytesMut& out) noexcept {
  const SizeUpdate u = pending_;
  pending_ = SizeUpdate();
  if (u.kind == SizeUpdate::Kind::One) {
    table_.resize(u.first);
    encode_integer(u.first, 5, 0x20, out);
  } else if (u.kind == SizeUpdate::Kind::Two) {
    table_.resize(u.first);
    table_.resize(u.second);
    encode_integer(u.first, 5, 0x20, out);
    encode_integer(u.second, 5, 0x20, out);
  }

  // Lookups borrow the names and values (the caller's outlive this call); the table takes its
  // own share only when a field enters it.
  auto put = [&](const FieldRef& f, const Bytes& value_bytes) {
    write_field(f, table_.index_field(f, value_bytes), out);
  };
  auto put_pseudo = [&](HeaderKind k, const Bytes& v) { put({k, 0, nullptr, v.view(), false}, v); };
  if (pseudo.method) {
    // Known methods are static text; an extension token is copied for its table entry.
    std::string_view m = pseudo.method->text();
    put_pseudo(HeaderKind::Method, pseudo.method->kind() == vocab::MethodKind::Extension
                                       ? Bytes::copy_from(m)
                                       : Bytes::from_static(m));
  }
  if (pseudo.scheme) put_pseudo(HeaderKind::Scheme, *pseudo.scheme);
  if (pseudo.authority) put_pseudo(HeaderKind::Authority, *pseudo.authority);
  if (pseudo.path) put_pseudo(HeaderKind::Path, *pseudo.path);
  if (pseudo.protocol) put_pseudo(HeaderKind::Protocol, *pseudo.protocol);
  if (pseudo.status) {
    CV_ASSERT(*pseudo.status >= 100 && *pseudo.status <= 999, ":status is three digits");
    put({HeaderKind::Status, *pseudo.status, nullptr, {}, false}, Bytes());
  }

  const auto& entries = fields.entries();
  for (uint32_t e = 0; e < entries.size(); ++e) {
    const http::HeaderFields::Entry& en = entries[e];
    // The next value's bytes are hashed and coded next: asking for them now hides the wait for
    // memory behind this field's work.
    if (e + 1 < entries.size()) __builtin_prefetch(entries[e + 1].value.bytes.data());
    const FieldRef first{HeaderKind::Field, 0, &en.name, en.value.view(), en.value.sensitive};
    const FieldIndex idx = table_.index_field(first, en.value.bytes);
    write_field(first, idx, out);
    for (uint32_t x = en.extra_head; x != http::HeaderFields::kNone; x = fields.extra(x).next) {
      const http::FieldValue& v = fields.extra(x).value;
      const unsigned char literal = v.sensitive ? 0x10 : 0x00;
      switch (idx.kind) {
        case FieldIndexKind::Indexed:
        case FieldIndexKind::Name:
          encode_integer(idx.index, 4, literal, out);
          break;
        case FieldIndexKind::Inserted:
        case FieldIndexKind::InsertedValue:
          encode_integer(kDynamicBase, 4, literal, out);
          break;
        case FieldIndexKind::NotIndexed:
          out.push_back(literal);
          encode_string(en.name.view(), out);
          break;
      }
      encode_string(v.view(), out);
    }
  }
}

}  // namespace corvale::h2::hpack
