#include "engine/http1/headers.h"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstring>

#include "engine/base/invariant.h"
#include "engine/vocab/header_names.h"

namespace corvale::http {

namespace {

constexpr std::size_t kStdMaxLen = 40;  // longer than every standard name

// Each byte's lower-case form when it is a token character, else 0.
constexpr std::array<unsigned char, 256> make_lower_tchar() {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<unsigned char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<unsigned char>(c | 0x20);
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = c;
  return t;
}
constexpr std::array<unsigned char, 256> kLowerTchar = make_lower_tchar();

inline uint64_t load_word(const char* p) noexcept {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Writes the lower-case form of a valid name; false when a byte is not a token character. The
// byte loop only maps through the table; whether a byte was refused (mapped to 0) or changed is
// then read off whole words of the output.
inline bool lower_into(std::string_view raw, char* out, bool* had_upper) noexcept {
  const std::size_t n = raw.size();
  auto map = [&](std::size_t i) {
    out[i] = static_cast<char>(kLowerTchar[static_cast<unsigned char>(raw[i])]);
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    map(i);
    map(i + 1);
    map(i + 2);
    map(i + 3);
  }
  for (; i < n; ++i) map(i);
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; };
  bool bad = false, upper = false;
  if (n >= 8) {
    for (std::size_t j = 0; j + 8 <= n; j += 8) {
      const uint64_t w = load_word(out + j);
      bad |= has_zero(w);
      upper |= w != load_word(raw.data() + j);
    }
    const uint64_t w = load_word(out + n - 8);  // the last word, overlapping the one before
    bad |= has_zero(w);
    upper |= w != load_word(raw.data() + n - 8);
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      bad |= out[j] == 0;
      upper |= out[j] != raw[j];
    }
  }
  if (had_upper) *had_upper = upper;
  return !bad;
}

uint64_t process_seed() noexcept {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s)) {
      s = static_cast<uint64_t>(
              std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<uintptr_t>(&s);
    }
    return s | 1;
  }();
  return seed;
}

inline uint64_t load_tail(const unsigned char* p, std::size_t n) noexcept {
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

}  // namespace

bool lower_field_name(std::string_view raw, char* out) noexcept {
  if (raw.empty() || raw.size() > FieldName::kMaxLen) return false;
  return lower_into(raw, out, nullptr);
}

std::optional<FieldName> FieldName::parse(std::string_view raw) noexcept {
  if (raw.empty() || raw.size() > kMaxLen) return std::nullopt;
  if (raw.size() <= kStdMaxLen) {
    char buf[kStdMaxLen];
    if (!lower_into(raw, buf, nullptr)) return std::nullopt;
    std::string_view lower(buf, raw.size());
    int idx = vocab::standard_header_index(lower);
    if (idx >= 0) return standard(idx);
    return other(Bytes::copy_from(lower));
  }
  BytesMut m(raw.size());
  if (!lower_into(raw, reinterpret_cast<char*>(m.prepare(raw.size())), nullptr))
    return std::nullopt;
  m.commit(raw.size());
  return other(m.freeze());
}

std::optional<FieldName> FieldName::parse_shared(const Bytes& src, std::string_view raw) noexcept {
  if (raw.empty() || raw.size() > kMaxLen) return std::nullopt;
  if (raw.size() > kStdMaxLen) {
    bool upper = false;
    for (unsigned char c : raw) {
      if (!vocab::is_tchar(c)) return std::nullopt;
      upper |= (static_cast<unsigned>(c - 'A') < 26u);
    }
    if (upper) return parse(raw);
    return other(src.slice_ref(raw));
  }
  char buf[kStdMaxLen];
  bool upper = false;
  if (!lower_into(raw, buf, &upper)) return std::nullopt;
  std::string_view lower(buf, raw.size());
  int idx = vocab::standard_header_index(lower);
  if (idx >= 0) return standard(idx);
  return other(upper ? Bytes::copy_from(lower) : src.slice_ref(raw));
}

FieldName FieldName::unchecked_shared(const Bytes& src, std::string_view raw) noexcept {
  return other(src.slice_ref(raw));
}

FieldName FieldName::standard(int idx) noexcept {
  FieldName n;
  n.bytes_ = Bytes::from_static(vocab::kStandardHeaders[idx]);
  n.std_ = static_cast<int16_t>(idx);
  n.hash_ = static_cast<uint32_t>(HeaderFields::standard_hash(idx));
  return n;
}

FieldName FieldName::other(Bytes bytes) noexcept {
  FieldName n;
  n.bytes_ = static_cast<Bytes&&>(bytes);
  n.hash_ = static_cast<uint32_t>(HeaderFields::hash_name(n.bytes_.view()));
  return n;
}

FieldName FieldName::shared_checked(const Bytes& src, std::string_view lower) noexcept {
  CV_ASSERT(!lower.empty() && lower.size() <= kMaxLen, "a checked name has a valid length");
  return other(src.slice_ref(lower));
}

FieldName FieldName::from_static(std::string_view lower) noexcept {
  int idx = lower.size() <= kStdMaxLen ? vocab::standard_header_index(lower) : -1;
  if (idx >= 0) return standard(idx);
  return other(Bytes::from_static(lower));
}

namespace {

bool valid_value_bytes(const unsigned char* s, std::size_t n) noexcept {
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) ok &= (s[i] >= 0x20 && s[i] != 0x7F) || s[i] == '\t';
  return ok;
}

}  // namespace

// Eight bytes at a time where no byte is below 0x20 or equal to 0x7F; a word holding one (a TAB,
// say) is checked byte by byte.
bool FieldValue::valid(std::string_view v) noexcept {
  auto s = reinterpret_cast<const unsigned char*>(v.data());
  std::size_t n = v.size(), i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; n - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    uint64_t x = w ^ (kOnes * 0x7F);
    uint64_t del = (x - kOnes) & ~x & kHigh;
    if ((below_space | del) && !valid_value_bytes(s + i, 8)) return false;
  }
  return valid_value_bytes(s + i, n - i);
}

std::optional<FieldValue> FieldValue::parse(std::string_view v) noexcept {
  if (!valid(v)) return std::nullopt;
  return FieldValue(Bytes::copy_from(v));
}

std::optional<FieldValue> FieldValue::parse_shared(const Bytes& src, std::string_view v) noexcept {
  if (!valid(v)) return std::nullopt;
  return FieldValue(src.slice_ref(v));
}

// ---- HeaderFields ------------------------------------------------------------------------------

uint64_t HeaderFields::hash_name(std::string_view lower) noexcept {
  constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
  auto p = reinterpret_cast<const unsigned char*>(lower.data());
  std::size_t n = lower.size();
  uint64_t h = process_seed() ^ (n * k);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * k;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n) {
    h = (h ^ load_tail(p, n)) * k;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

uint64_t HeaderFields::standard_hash(int idx) noexcept {
  struct StandardHashes {
    uint32_t h[vocab::kStandardHeaderCount];
    StandardHashes() noexcept {
      for (std::size_t i = 0; i < vocab::kStandardHeaderCount; ++i)
        h[i] = static_cast<uint32_t>(hash_name(vocab::kStandardHeaders[i]));
    }
  };
  static const StandardHashes t;
  return t.h[idx];
}

void HeaderFields::rebuild_index(std::size_t slots) noexcept {
  index_.assign(slots, Slot{kEmpty, 0});
  for (uint32_t i = 0; i < entries_.size(); ++i) index_insert(i, entries_[i].hash);
}

bool HeaderFields::grow_index() noexcept {
  if (index_.empty()) {
    rebuild_index(8);
    return true;
  }
  if (entries_.size() >= index_.size() / 4 * 3) {
    if (index_.size() >= kMaxSlots) return false;
    rebuild_index(index_.size() * 2);
  }
  return true;
}

void HeaderFields::reserve(std::size_t names) noexcept {
  std::size_t slots = index_.empty() ? 8 : index_.size();
  while (slots < kMaxSlots && names > slots / 4 * 3) slots *= 2;
  if (slots > index_.size()) rebuild_index(slots);
  if (names > kMaxNames) names = kMaxNames;
  entries_.reserve(names);
}

void HeaderFields::index_insert(uint32_t pos, uint64_t h) noexcept {
  std::size_t mask = index_.size() - 1;
  std::size_t i = (h >> 16) & mask;
  while (index_[i].pos != kEmpty) i = (i + 1) & mask;
  index_[i] = Slot{static_cast<uint16_t>(pos), static_cast<uint16_t>(h)};
}

uint32_t HeaderFields::find_hashed(std::string_view lower, uint64_t h) const noexcept {
  if (index_.empty()) return kNone;
  std::size_t mask = index_.size() - 1;
  auto tag = static_cast<uint16_t>(h);
  for (std::size_t i = (h >> 16) & mask;; i = (i + 1) & mask) {
    const Slot& s = index_[i];
    if (s.pos == kEmpty) return kNone;
    if (s.tag != tag || entries_[s.pos].hash != h) continue;
    // Standard names share their static text, so an equal name is mostly the same pointer.
    std::string_view n = entries_[s.pos].name.view();
    if (n.size() == lower.size() &&
        (n.data() == lower.data() || std::memcmp(n.data(), lower.data(), n.size()) == 0))
      return s.pos;
  }
}

uint32_t HeaderFields::find(std::string_view lower) const noexcept {
  if (entries_.empty()) return kNone;
  return find_hashed(lower, hash_name(lower));
}

void HeaderFields::index_erase_pos(uint32_t pos, uint64_t h) noexcept {
  std::size_t mask = index_.size() - 1;
  std::size_t i = (h >> 16) & mask;
  while (index_[i].pos != pos) {
    CV_ASSERT(index_[i].pos != kEmpty, "an indexed entry is in the index");
    i = (i + 1) & mask;
  }
  // Backward-shift deletion keeps every probe sequence unbroken without tombstones.
  for (std::size_t j = i;;) {
    index_[i].pos = kEmpty;
    for (;;) {
      j = (j + 1) & mask;
      if (index_[j].pos == kEmpty) return;
      std::size_t home = (entries_[index_[j].pos].hash >> 16) & mask;
      // Slot j may move to i unless its home lies cyclically in (i, j].
      bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) break;
    }
    index_[i] = index_[j];
    i = j;
  }
}

void HeaderFields::index_repoint(uint32_t from, uint32_t to, uint64_t h) noexcept {
  std::size_t mask = index_.size() - 1;
  for (std::size_t i = (h >> 16) & mask;; i = (i + 1) & mask) {
    CV_ASSERT(index_[i].pos != kEmpty, "a moved entry is in the index");
    if (index_[i].pos == from) {
      index_[i].pos = static_cast<uint16_t>(to);
      return;
    }
  }
}

template <class V>
void HeaderFields::append_extra(uint32_t e, V&& value) noexcept {
  auto x = static_cast<uint32_t>(extras_.size());
  Entry& en = entries_[e];
  extras_.push_back(Extra{static_cast<V&&>(value), e, en.extra_tail, kNone});
  if (en.extra_tail == kNone) en.extra_head = x;
  else extras_[en.extra_tail].next = x;
  en.extra_tail = x;
}

void HeaderFields::remove_extra(uint32_t x) noexcept {
  {
    Extra& ex = extras_[x];
    Entry& en = entries_[ex.entry];
    if (ex.prev == kNone) en.extra_head = ex.next;
    else extras_[ex.prev].next = ex.next;
    if (ex.next == kNone) en.extra_tail = ex.prev;
    else extras_[ex.next].prev = ex.prev;
  }
  auto last = static_cast<uint32_t>(extras_.size() - 1);
  if (x != last) {
    extras_[x] = static_cast<Extra&&>(extras_[last]);
    Extra& mv = extras_[x];
    Entry& en = entries_[mv.entry];
    if (mv.prev == kNone) en.extra_head = x;
    else extras_[mv.prev].next = x;
    if (mv.next == kNone) en.extra_tail = x;
    else extras_[mv.next].prev = x;
  }
  extras_.pop_back();
}

void HeaderFields::drop_extras(uint32_t e) noexcept {
  while (entries_[e].extra_head != kNone) remove_extra(entries_[e].extra_head);
}

template <class N, class V>
bool HeaderFields::append_impl(N&& name, V&& value) noexcept {
  if (!reserve_one()) return false;
  const uint64_t h = hash_of(name);
  const std::string_view lower = name.view();
  // One probe serves both outcomes: the name's entry, or the free slot where it goes.
  const std::size_t mask = index_.size() - 1;
  const auto tag = static_cast<uint16_t>(h);
  std::size_t i = (h >> 16) & mask;
  for (;; i = (i + 1) & mask) {
    const Slot& s = index_[i];
    if (s.pos == kEmpty) break;
    if (s.tag != tag || entries_[s.pos].hash != h) continue;
    std::string_view n = entries_[s.pos].name.view();
    if (n.size() == lower.size() &&
        (n.data() == lower.data() || std::memcmp(n.data(), lower.data(), n.size()) == 0)) {
      append_extra(s.pos, static_cast<V&&>(value));
      return true;
    }
  }
  auto pos = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{static_cast<N&&>(name), static_cast<V&&>(value), h});
  index_[i] = Slot{static_cast<uint16_t>(pos), tag};
  return true;
}

bool HeaderFields::append(FieldName&& name, FieldValue&& value) noexcept {
  return append_impl(static_cast<FieldName&&>(name), static_cast<FieldValue&&>(value));
}

bool HeaderFields::append(const FieldName& name, const FieldValue& value) noexcept {
  return append_impl(name, value);
}

bool HeaderFields::set(FieldName name, FieldValue value) noexcept {
  if (!reserve_one()) return false;
  uint64_t h = hash_of(name);
  uint32_t e = find_hashed(name.view(), h);
  if (e != kNone) {
    drop_extras(e);
    entries_[e].value = static_cast<FieldValue&&>(value);
    return true;
  }
  auto pos = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{static_cast<FieldName&&>(name), static_cast<FieldValue&&>(value), h});
  index_insert(pos, h);
  return true;
}

bool HeaderFields::remove(std::string_view lower) noexcept {
  if (entries_.empty()) return false;
  uint64_t h = hash_name(lower);
  uint32_t e = find_hashed(lower, h);
  if (e == kNone) return false;
  drop_extras(e);
  index_erase_pos(e, h);
  auto last = static_cast<uint32_t>(entries_.size() - 1);
  if (e != last) {
    uint64_t hl = entries_[last].hash;
    index_repoint(last, e, hl);
    entries_[e] = static_cast<Entry&&>(entries_[last]);
    for (uint32_t x = entries_[e].extra_head; x != kNone; x = extras_[x].next) extras_[x].entry = e;
  }
  entries_.pop_back();
  return true;
}

void HeaderFields::clear() noexcept {
  entries_.clear();
  extras_.clear();
  for (Slot& s : index_) s.pos = kEmpty;
}

const FieldValue* HeaderFields::get(std::string_view lower) const noexcept {
  uint32_t e = find(lower);
  return e == kNone ? nullptr : &entries_[e].value;
}

std::size_t HeaderFields::count(std::string_view lower) const noexcept {
  uint32_t e = find(lower);
  if (e == kNone) return 0;
  std::size_t n = 1;
  for (uint32_t x = entries_[e].extra_head; x != kNone; x = extras_[x].next) ++n;
  return n;
}

FieldValue* HeaderFields::last_value(std::string_view lower) noexcept {
  uint32_t e = find(lower);
  if (e == kNone) return nullptr;
  Entry& en = entries_[e];
  return en.extra_tail == kNone ? &en.value : &extras_[en.extra_tail].value;
}

bool HeaderFields::equals(const HeaderFields& other) const noexcept {
  if (size() != other.size()) return false;
  for (const Entry& en : entries_) {
    uint32_t o = other.find_hashed(en.name.view(), en.hash);
    if (o == kNone) return false;
    const Entry& oe = other.entries_[o];
    if (en.value.view() != oe.value.view()) return false;
    uint32_t a = en.extra_head, b = oe.extra_head;
    while (a != kNone && b != kNone) {
      if (extras_[a].value.view() != other.extras_[b].value.view()) return false;
      a = extras_[a].next;
      b = other.extras_[b].next;
    }
    if (a != kNone || b != kNone) return false;
  }
  return true;
}

}  // namespace corvale::http
