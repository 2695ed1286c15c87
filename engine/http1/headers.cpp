#include "engine/http1/headers.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

#include "engine/base/invariant.h"
#include "engine/base/swar.h"
#include "engine/vocab/header_names.h"

namespace corvale::http {

namespace {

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

// The map hash of a lower-case name, fed its words (vocab::for_each_name_word) in order.
class NameHash {
 public:
  explicit NameHash(std::size_t n) noexcept : h_(process_seed() ^ (n * kMul)) {}
  void add(uint64_t w) noexcept {
    h_ = (h_ ^ w) * kMul;
    h_ ^= h_ >> 29;
  }
  uint32_t finish() const noexcept {
    uint64_t h = h_ * 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

 private:
  static constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h_;
};

// ---- eight name bytes at a time ----------------------------------------------------------------
//
// The tests below are exact for bytes under 0x80, where no sum leaves its byte; a word holding a
// higher byte is no token anyway and is refused through the table.

using swar::equal_to;
using swar::in_range;
using swar::kHigh;

constexpr uint64_t lower_word(uint64_t w) noexcept { return w | (in_range(w, 'A', 'Z') >> 2); }

// The bytes of a word that belong to a name of n bytes, as their high bits.
constexpr uint64_t name_mask(std::size_t n) noexcept { return n < 8 ? kHigh >> (64 - 8 * n) : kHigh; }

// Out of line and cold: inlined, the compiler runs this byte loop on every word and keeps the
// word-wide test's answer only as a select, so the common case paid for the rare one.
[[gnu::noinline, gnu::cold]] bool bytes_are_tchars(uint64_t w, uint64_t mask) noexcept {
  bool ok = true;
  for (unsigned i = 0; i < 8; ++i)
    if ((mask >> (8 * i)) & 0x80) ok &= vocab::is_tchar(static_cast<unsigned char>(w >> (8 * i)));
  return ok;
}

// Whether the bytes of `w` under `mask` are token characters, given `lower`, its lowered form.
// Letters, digits and '-' are recognised in all eight bytes at once; a word holding anything else
// goes byte by byte.
inline bool word_is_token(uint64_t w, uint64_t lower, uint64_t mask) noexcept {
  const uint64_t common =
      in_range(lower, 'a', 'z') | in_range(lower, '0', '9') | equal_to(lower, '-');
  if ((w & kHigh) == 0 && (common & mask) == mask) return true;
  return bytes_are_tchars(w, mask);
}

struct NameScan {
  bool ok = true;
  bool changed = false;  // the name held upper-case letters
  uint32_t hash = 0;
  uint64_t first = 0, last = 0;  // the first and last lowered word
};

// One pass over a name of 1 to kMaxLen bytes: each word is lowered, checked and hashed.
[[gnu::always_inline]] inline NameScan scan_name(std::string_view raw) noexcept {
  const std::size_t n = raw.size();
  const uint64_t mask = name_mask(n);
  NameHash h(n);
  NameScan s;
  uint64_t diff = 0;
  vocab::for_each_name_word(raw.data(), n, [&](uint64_t w, std::size_t i) {
    const uint64_t l = lower_word(w);
    s.ok &= word_is_token(w, l, mask);
    diff |= l ^ w;
    h.add(l);
    if (i == 0) s.first = l;
    s.last = l;
  });
  s.changed = diff != 0;
  s.hash = h.finish();
  return s;
}

// Names up to this long are lowered on the stack before they are copied.
constexpr std::size_t kShortName = 64;

// Writes the lower-case form of a name already found valid; `out` has room for its bytes.
void write_lowered(std::string_view raw, char* out) noexcept {
  const std::size_t n = raw.size();
  vocab::for_each_name_word(raw.data(), n, [&](uint64_t w, std::size_t i) {
    const uint64_t l = lower_word(w);
    if (n < 8) vocab::store_short_name(out, n, l);
    else std::memcpy(out + vocab::name_word_offset(n, i), &l, 8);
  });
}

}  // namespace

bool lower_field_name(std::string_view raw, char* out) noexcept {
  if (raw.size() - 1 >= FieldName::kMaxLen) return false;  // empty or too long
  if (!scan_name(raw).ok) return false;
  write_lowered(raw, out);
  return true;
}

// Both parses: `src`, when given, holds `raw`, and a name already in lower case shares it.
// Each result is built in place, its bytes made straight into it: moving a just-made name
// would read back as one piece what was written in several.
inline std::optional<FieldName> FieldName::parse_in(const Bytes* src, std::string_view raw) noexcept {
  const std::size_t n = raw.size();
  if (n - 1 >= kMaxLen) return std::nullopt;  // empty or too long
  const NameScan s = scan_name(raw);
  if (!s.ok) return std::nullopt;
  auto made = [&](auto make, int idx) {
    return std::optional<FieldName>(std::in_place, Make{}, make, idx, s.hash);
  };
  const int idx = vocab::standard_index_of(n, s.first, s.last, [&](std::size_t i) {
    return lower_word(vocab::name_word(raw.data(), n, i));
  });
  if (idx >= 0)
    return made([&] { return Bytes::from_static(vocab::kStandardHeaders[idx]); }, idx);
  if (!s.changed) {
    if (src) return made([&] { return src->slice_ref(raw); }, -1);
    return made([&] { return Bytes::copy_from(raw); }, -1);
  }
  if (n <= kShortName) {
    char buf[kShortName];
    write_lowered(raw, buf);
    return made([&] { return Bytes::copy_from(buf, n); }, -1);
  }
  return made([&] {
    BytesMut m(n);
    write_lowered(raw, reinterpret_cast<char*>(m.prepare(n)));
    m.commit(n);
    return m.freeze();
  }, -1);
}

std::optional<FieldName> FieldName::parse(std::string_view raw) noexcept {
  return parse_in(nullptr, raw);
}

std::optional<FieldName> FieldName::parse_shared(const Bytes& src, std::string_view raw) noexcept {
  return parse_in(&src, raw);
}

// The names parse_received met lately on one thread, in sets of two entries: the newest name
// of the set and the one it displaced. The key is the name as received, as the words
// vocab::for_each_name_word reads, and its length.
struct FieldName::ReceivedNames {
  static constexpr std::size_t kSets = 128;
  static constexpr std::size_t kWords = vocab::name_word_count(FieldName::kMemoMaxLen);
  struct Entry {
    std::size_t len = 0;  // 0: a free entry
    uint64_t key[kWords] = {};
    FieldName name;
  };
  Entry entry[kSets][2];
};

namespace {

using NameMemo = FieldName::ReceivedNames;
thread_local NameMemo t_names;

}  // namespace

FieldName::ReceivedNames& FieldName::received_names() noexcept { return t_names; }

const FieldName* FieldName::lend_received(ReceivedNames& memo, const Bytes& src,
                                          std::string_view raw,
                                          std::optional<FieldName>& spare) noexcept {
  const std::size_t n = raw.size();
  if (n - 1 >= kMemoMaxLen) {  // empty or too long to be kept
    spare = parse_in(&src, raw);
    return spare ? &*spare : nullptr;
  }
  // The set comes from a plain hash of the received words: a collision costs only a miss, since
  // a hit needs every word to match.
  uint64_t words[NameMemo::kWords];
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  vocab::for_each_name_word(raw.data(), n, [&](uint64_t w, std::size_t i) {
    words[i] = w;
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  });
  const std::size_t count = vocab::name_word_count(n);
  static_assert(NameMemo::kSets == 128, "the set is the hash's top seven bits");
  NameMemo::Entry* set = memo.entry[h >> 57];
  for (std::size_t way = 0; way < 2; ++way) {
    const NameMemo::Entry& e = set[way];
    if (e.len != n) continue;
    uint64_t diff = 0;
    for (std::size_t i = 0; i < count; ++i) diff |= e.key[i] ^ words[i];
    if (diff == 0) return &e.name;
  }
  // Parsed without `src`, so that the kept name has bytes of its own and no head stays alive.
  std::optional<FieldName> name = parse_in(nullptr, raw);
  if (!name) return nullptr;
  set[1] = static_cast<NameMemo::Entry&&>(set[0]);
  NameMemo::Entry& e = set[0];
  e.name = static_cast<FieldName&&>(*name);
  e.len = n;
  for (std::size_t i = 0; i < count; ++i) e.key[i] = words[i];
  return &e.name;
}

std::optional<FieldName> FieldName::parse_received(ReceivedNames& memo, const Bytes& src,
                                                   std::string_view raw) noexcept {
  std::optional<FieldName> spare;
  const FieldName* name = lend_received(memo, src, raw, spare);
  if (name == nullptr) return std::nullopt;
  if (spare) return spare;  // `name` is the spare
  return *name;
}

FieldName FieldName::unchecked_shared(const Bytes& src, std::string_view raw) noexcept {
  return other(src.slice_ref(raw));
}

FieldName FieldName::other(Bytes bytes) noexcept {
  const auto h = static_cast<uint32_t>(HeaderFields::hash_name(bytes.view()));
  return FieldName(static_cast<Bytes&&>(bytes), -1, h);
}

FieldName FieldName::shared_checked(const Bytes& src, std::string_view lower) noexcept {
  CV_ASSERT(!lower.empty() && lower.size() <= kMaxLen, "a checked name has a valid length");
  return other(src.slice_ref(lower));
}

FieldName FieldName::from_static(std::string_view lower) noexcept {
  const int idx = vocab::standard_header_index(lower);
  if (idx >= 0)
    return FieldName(Bytes::from_static(vocab::kStandardHeaders[idx]), idx,
                     static_cast<uint32_t>(HeaderFields::hash_name(lower)));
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
  for (; n - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if ((swar::any_below(w, 0x20) | swar::any_equal(w, 0x7F)) && !valid_value_bytes(s + i, 8))
      return false;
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
  NameHash h(lower.size());
  if (!lower.empty())
    vocab::for_each_name_word(lower.data(), lower.size(), [&](uint64_t w, std::size_t) { h.add(w); });
  return h.finish();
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
  entries_.emplace_back(static_cast<N&&>(name), static_cast<V&&>(value), h);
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
  entries_.emplace_back(static_cast<FieldName&&>(name), static_cast<FieldValue&&>(value), h);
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
