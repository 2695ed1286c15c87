// The internal header map and its name and value types.
//
// `HeaderFields` is an insertion-ordered multi-map: one entry per distinct name, in order of
// first insertion, each entry holding its first value and a chain of further values. Iteration
// goes entry by entry, so the values of one name are grouped. Removing a name moves the last
// entry into its place. Lookup goes through an open-addressing hash index keyed per process.
//
// Capacity: the index takes 8 slots on the first insertion and doubles when the number of
// entries reaches three quarters of the slots, up to 32768 slots; so a map holds at most 24576
// names. Every insertion (new name, further value, replacement) first checks for room for one
// more entry and fails, leaving the map unchanged, once the map is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/base/bytes.h"

namespace corvale::http {

// A header name: 1 to 65535 token characters, stored in lower case. Standard names refer to the
// static vocabulary table and cost no allocation.
class FieldName {
 public:
  static constexpr std::size_t kMaxLen = 65535;

  FieldName() noexcept = default;

  // Validates and lower-cases `raw`. None when it is empty, too long, or holds a byte that is not
  // a token character.
  static std::optional<FieldName> parse(std::string_view raw) noexcept;
  // As parse(), for a name that lies inside the shared bytes `src`: a name that is already in
  // lower case shares them instead of being copied.
  static std::optional<FieldName> parse_shared(const Bytes& src, std::string_view raw) noexcept;
  // As parse_shared(), for names received in message heads: through a small memo, per thread,
  // of the names this thread parsed lately, keyed by their bytes as received. The names every
  // request of an application carries are then checked, lowered and looked up once, not in every
  // head. The memo keeps names of at most kMemoMaxLen bytes, each with bytes of its own (never a
  // share of `src`), so it never holds a received head alive; a peer that sends ever new names
  // only replaces its entries.
  static constexpr std::size_t kMemoMaxLen = 40;
  struct ReceivedNames;
  // This thread's memo: found once for all the names of a head (finding it costs a call).
  static ReceivedNames& received_names() noexcept;
  static std::optional<FieldName> parse_received(ReceivedNames& memo, const Bytes& src,
                                                 std::string_view raw) noexcept;
  // As parse_received, lending the name rather than copying it (a copy of a memo's name costs
  // a reference count on each side): the memo's own entry, valid until the memo is used again
  // on this thread, or `spare` for a name the memo does not keep. Null for an invalid name.
  static const FieldName* lend_received(ReceivedNames& memo, const Bytes& src,
                                        std::string_view raw,
                                        std::optional<FieldName>& spare) noexcept;
  // A name known to be valid and in lower case (static text, for the engine's own fields).
  static FieldName from_static(std::string_view lower) noexcept;
  // A name known to be valid, in lower case and no standard name, sharing `lower` (a view inside
  // `src`): for a name that was checked when it first arrived and is now kept elsewhere.
  static FieldName shared_checked(const Bytes& src, std::string_view lower) noexcept;
  // Shares `raw` (a view into `src`) without any check. Only for names that never reach a
  // header map: the HPACK decoder keeps a peer's non-token name in its table this way, so that
  // later references to it are recognised and refused.
  static FieldName unchecked_shared(const Bytes& src, std::string_view raw) noexcept;

  // Opens the constructor below to this class alone.
  class Make {
    friend class FieldName;
    explicit Make() = default;
  };
  // A name whose bytes `make()` builds in place (std::optional constructs it so, for a parse).
  template <class F>
  FieldName(Make, F&& make, int std_index, uint32_t hash) noexcept
      : bytes_(make()), std_(static_cast<int16_t>(std_index)), hash_(hash) {}

  std::string_view view() const noexcept { return bytes_.view(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  // The header map's hash of the name (32 bits, keyed per process).
  uint32_t map_hash() const noexcept { return hash_; }
  // Index in the standard-name table, or -1.
  int standard_index() const noexcept { return std_; }

  friend bool operator==(const FieldName& a, const FieldName& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const FieldName& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  friend class HeaderFields;
  FieldName(Bytes bytes, int std_index, uint32_t hash) noexcept
      : bytes_(static_cast<Bytes&&>(bytes)), std_(static_cast<int16_t>(std_index)), hash_(hash) {}
  // parse() without `src`, parse_shared() with it.
  static std::optional<FieldName> parse_in(const Bytes* src, std::string_view raw) noexcept;
  // A name of these bytes (valid, lower case, no standard name), with its map hash.
  static FieldName other(Bytes bytes) noexcept;

  Bytes bytes_;
  int16_t std_ = -1;
  // The header map's hash of the name, worked out once when the name is made, so that a name
  // copied from map to map (or from a decoder's table into maps) is not hashed again.
  uint32_t hash_ = 0;
};

// Validates a header name and writes its lower-case form to `out` (room for raw.size() bytes).
// Returns false when the name is not valid. Does not allocate.
bool lower_field_name(std::string_view raw, char* out) noexcept;

// A header value: bytes that are each TAB or 0x20..0xFF except 0x7F, and a `sensitive` flag.
struct FieldValue {
  Bytes bytes;
  bool sensitive = false;

  FieldValue() noexcept = default;
  explicit FieldValue(Bytes b, bool s = false) noexcept : bytes(static_cast<Bytes&&>(b)), sensitive(s) {}

  static bool valid(std::string_view v) noexcept;
  // A copy of `v` when it is valid.
  static std::optional<FieldValue> parse(std::string_view v) noexcept;
  // Shares `v` (a view into `src`) when it is valid.
  static std::optional<FieldValue> parse_shared(const Bytes& src, std::string_view v) noexcept;

  std::string_view view() const noexcept { return bytes.view(); }
};

class HeaderFields {
 public:
  static constexpr std::size_t kMaxSlots = 32768;
  static constexpr std::size_t kMaxNames = kMaxSlots / 4 * 3;  // 24576
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Entry {
    FieldName name;
    FieldValue value;
    uint64_t hash;
    uint32_t extra_head = kNone;  // first further value, or kNone
    uint32_t extra_tail = kNone;

    // Built in place in the entry list from the name and value given to an insertion.
    template <class N, class V>
    Entry(N&& n, V&& v, uint64_t h) noexcept
        : name(static_cast<N&&>(n)), value(static_cast<V&&>(v)), hash(h) {}
  };
  struct Extra {
    FieldValue value;
    uint32_t entry;  // owning entry
    uint32_t prev;   // kNone: first of its chain
    uint32_t next;   // kNone: last of its chain
  };

  HeaderFields() noexcept = default;
  HeaderFields(const HeaderFields&) = default;
  HeaderFields& operator=(const HeaderFields&) = default;
  HeaderFields(HeaderFields&&) noexcept = default;
  HeaderFields& operator=(HeaderFields&&) noexcept = default;

  // Number of values (not of names).
  std::size_t size() const noexcept { return entries_.size() + extras_.size(); }
  std::size_t name_count() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  bool full() const noexcept { return entries_.size() >= kMaxNames; }

  // Grows the index ahead of time for `names` entries (bounded by the capacity rule).
  void reserve(std::size_t names) noexcept;

  // Appends a value, keeping existing ones. False (map unchanged) when the map is full. The
  // name and value are moved in, or copied from what the caller keeps.
  [[nodiscard]] bool append(FieldName&& name, FieldValue&& value) noexcept;
  [[nodiscard]] bool append(const FieldName& name, const FieldValue& value) noexcept;
  // Replaces every value of the name by this one; an existing name keeps its position.
  // False (map unchanged) when the map is full.
  [[nodiscard]] bool set(FieldName name, FieldValue value) noexcept;
  // Removes the name and all its values; the last entry moves into its place.
  // Returns whether the name was present.
  bool remove(std::string_view lower) noexcept;
  void clear() noexcept;

  // Entry index of a (lower-case) name, or kNone.
  uint32_t find(std::string_view lower) const noexcept;
  bool contains(std::string_view lower) const noexcept { return find(lower) != kNone; }
  // First value of a name, or null.
  const FieldValue* get(std::string_view lower) const noexcept;
  // Number of values of the name.
  std::size_t count(std::string_view lower) const noexcept;
  // The last value of a name, for an edit in place (the map's shape does not change); null when
  // the name is absent.
  FieldValue* last_value(std::string_view lower) noexcept;

  const Vec<Entry>& entries() const noexcept { return entries_; }
  const Extra& extra(uint32_t i) const noexcept { return extras_[i]; }

  // Calls f(value) for every value of entry `e`, in order.
  template <class F>
  void for_each_value_of(uint32_t e, F&& f) const {
    const Entry& en = entries_[e];
    f(en.value);
    for (uint32_t x = en.extra_head; x != kNone; x = extras_[x].next) f(extras_[x].value);
  }
  // Calls f(name, value) for every value in map order.
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t e = 0; e < entries_.size(); ++e) {
      const Entry& en = entries_[e];
      f(en.name, en.value);
      for (uint32_t x = en.extra_head; x != kNone; x = extras_[x].next) f(en.name, extras_[x].value);
    }
  }

  // Same number of values, and for every name of this map the same values in the same order in
  // `other`. Entry order and the sensitive flags are not compared.
  bool equals(const HeaderFields& other) const noexcept;

 private:
  struct Slot {
    uint16_t pos;   // entry index; kEmpty when free
    uint16_t tag;   // low hash bits, to skip most mismatches without touching the entry
  };
  static constexpr uint16_t kEmpty = UINT16_MAX;

  friend class FieldName;  // names carry their hash, made by the functions below
  // The hash of a lower-case name (keyed per process; 32 bits).
  static uint64_t hash_name(std::string_view lower) noexcept;
  static uint64_t hash_of(const FieldName& name) noexcept { return name.hash_; }
  // Room for one more entry: true at once while the index has room, else grows it.
  bool reserve_one() noexcept {
    if (entries_.size() < index_.size() / 4 * 3) return true;
    return grow_index();
  }
  bool grow_index() noexcept;
  void rebuild_index(std::size_t slots) noexcept;
  uint32_t find_hashed(std::string_view lower, uint64_t h) const noexcept;
  void index_insert(uint32_t pos, uint64_t h) noexcept;
  void index_erase_pos(uint32_t pos, uint64_t h) noexcept;
  void index_repoint(uint32_t from, uint32_t to, uint64_t h) noexcept;
  template <class N, class V>
  bool append_impl(N&& name, V&& value) noexcept;
  template <class V>
  void append_extra(uint32_t e, V&& value) noexcept;
  void remove_extra(uint32_t x) noexcept;
  void drop_extras(uint32_t e) noexcept;

  Vec<Entry> entries_;
  Vec<Extra> extras_;
  Vec<Slot> index_;
};

}  // namespace corvale::http
