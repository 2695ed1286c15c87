// HPACK header fields and the tables behind their indices (RFC 7541 section 2.3): the static
// table, and the dynamic table of the decoding direction. The encoding direction keeps its own
// table with a name index (encoder.h).
//
// Index space: 1 to 61 are the static entries; 62 is the newest dynamic entry and 62 + n the
// entry n places older.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/base/bytes.h"
#include "engine/http1/headers.h"
#include "engine/vocab/method.h"

namespace corvale::h2::hpack {

// SETTINGS_HEADER_TABLE_SIZE before any setting (RFC 9113 section 6.5.2).
inline constexpr uint64_t kDefaultHeaderTableSize = 4096;
// Added to name and value length to give an entry's size (RFC 7541 section 4.1).
inline constexpr std::size_t kEntryOverhead = 32;
inline constexpr std::size_t kStaticTableLen = 61;
// First index of the dynamic table.
inline constexpr uint64_t kDynamicBase = kStaticTableLen + 1;

// What a field is: a regular field, or one of the six pseudo-headers. The numbers are fixed: the
// encoder's name hash is fed with them.
enum class HeaderKind : uint8_t {
  Field = 0,
  Authority = 1,
  Method = 2,
  Scheme = 3,
  Path = 4,
  Protocol = 5,
  Status = 6,
};

// ":authority", ":method", ... for a pseudo-header kind; empty for Field.
std::string_view pseudo_name(HeaderKind k) noexcept;
// The pseudo-header kind whose name is exactly `name` (case-sensitive), or none.
std::optional<HeaderKind> pseudo_kind(std::string_view name) noexcept;

// One header field as HPACK sees it. A regular field has a `name` and a `value` (whose
// `sensitive` flag asks the encoder never to index it). A pseudo-header has its kind and its value
// bytes, except `:status`, which carries only its number (100 to 999) in `status`. Copies share
// the name and value bytes.
struct HpackHeader {
  HeaderKind kind = HeaderKind::Field;
  uint16_t status = 0;
  http::FieldName name;
  http::FieldValue value;

  static HpackHeader field(http::FieldName n, http::FieldValue v) noexcept {
    HpackHeader h;
    h.name = static_cast<http::FieldName&&>(n);
    h.value = static_cast<http::FieldValue&&>(v);
    return h;
  }
  // A pseudo-header other than :status with its value.
  static HpackHeader pseudo(HeaderKind k, Bytes v) noexcept {
    HpackHeader h;
    h.kind = k;
    h.value.bytes = static_cast<Bytes&&>(v);
    return h;
  }
  static HpackHeader status_code(uint16_t code) noexcept {
    HpackHeader h;
    h.kind = HeaderKind::Status;
    h.status = code;
    return h;
  }

  bool is_pseudo() const noexcept { return kind != HeaderKind::Field; }
  // The name as written on the wire: the lower-case field name or the pseudo-header text.
  std::string_view name_view() const noexcept {
    return kind == HeaderKind::Field ? name.view() : pseudo_name(kind);
  }
  // Name length + value length + 32; a :status entry is always 42.
  std::size_t size() const noexcept {
    if (kind == HeaderKind::Status) return 7 + 3 + kEntryOverhead;
    return name_view().size() + value.bytes.size() + kEntryOverhead;
  }
  // Same kind and, for regular fields, the same name.
  bool same_name(const HpackHeader& o) const noexcept {
    if (kind != o.kind) return false;
    if (kind != HeaderKind::Field) return true;
    std::string_view a = name.view(), b = o.name.view();
    // Standard names share their static text, so most equal names are equal pointers.
    return a.size() == b.size() && (a.data() == b.data() || a == b);
  }
  // Same name and same value (the sensitive flag is not compared).
  bool same_field(const HpackHeader& o) const noexcept {
    if (!same_name(o)) return false;
    if (kind == HeaderKind::Status) return status == o.status;
    return value.bytes == o.value.bytes;
  }
};

// The pseudo-headers of one header block; absent ones are empty. `method` is a parsed method (a
// known method or an extension token), `status` a number 100 to 999.
struct PseudoHeaders {
  std::optional<vocab::OwnedMethod> method;
  std::optional<Bytes> scheme;
  std::optional<Bytes> authority;
  std::optional<Bytes> path;
  std::optional<Bytes> protocol;
  std::optional<uint16_t> status;

  // Whether the pseudo-header of kind `k` (not Field) is present.
  bool has(HeaderKind k) const noexcept;
  // Stores `h` (a pseudo-header; a :method value must be a method token) in its slot, replacing
  // what was there.
  void store(HpackHeader&& h) noexcept;
};

// The static entry at `index` (1 to 61); null for any other index. Entries 2 to 14 and 16 carry
// their values; regular names are standard header names.
const HpackHeader* static_entry(uint64_t index) noexcept;

// The static index of the first entry named like a regular field name, or 0 when the static table
// has no entry of that name (for example `te` or any non-standard name).
uint64_t static_name_index(const http::FieldName& name) noexcept;

// The standard header name equal to `lower`, as a ready field
// name, or null when `lower` is no standard name. One hashed probe; no allocation.
const http::FieldName* standard_field_name(std::string_view lower) noexcept;

// The dynamic table of the decoding direction: entries newest first, bounded by `max_size` bytes
// of entry sizes. Entries are kept as they are given; the decoder hands in compact copies.
class DynamicTable {
 public:
  explicit DynamicTable(uint64_t max_size = kDefaultHeaderTableSize) noexcept : max_size_(max_size) {}
  DynamicTable(const DynamicTable&) = delete;
  DynamicTable& operator=(const DynamicTable&) = delete;
  DynamicTable(DynamicTable&&) noexcept = default;
  DynamicTable& operator=(DynamicTable&&) noexcept = default;

  // Sum of the sizes of the entries held.
  uint64_t size() const noexcept { return size_; }
  uint64_t max_size() const noexcept { return max_size_; }
  // Number of entries.
  std::size_t len() const noexcept { return len_; }

  // The entry `age` places older than the newest (0 = newest), or null past the oldest.
  const HpackHeader* get(uint64_t age) const noexcept {
    if (age >= len_) return nullptr;
    return &ring_[(inserted_ - 1 - age) & (ring_.size() - 1)];
  }

  // Makes `max_size` the limit and evicts from the oldest end until size() is not above it.
  void set_max_size(uint64_t max_size) noexcept;

  // Adds an entry at the newest end (RFC 7541 section 4.4): first evicts from the oldest end while
  // size() + entry size exceeds max_size(); then adds the entry when it fits. An entry larger than
  // the whole table is not added and leaves the table empty.
  void insert(const HpackHeader& entry) noexcept;

 private:
  void evict_oldest() noexcept;

  Vec<HpackHeader> ring_;  // capacity a power of two; entry of insertion number i at i & mask
  uint64_t inserted_ = 0;  // insertions so far
  std::size_t len_ = 0;
  uint64_t size_ = 0;
  uint64_t max_size_;
};

}  // namespace corvale::h2::hpack
