/*
 * Backs HPACK index lookups with a fixed 61-entry static table and a ring buffer of recently
 * decoded fields, and maps between pseudo-header text, kinds and slots. The static rows are
 * compile-time text; on first use they are turned into shared HpackHeader objects plus a reverse
 * map from standard-name number to static index. The dynamic table numbers its insertions, and the
 * slot of an entry is its number masked by the ring capacity. Insertion evicts before it grows or
 * writes, so the byte limit holds before the new entry is counted.
 */
#include "engine/http2/hpack_table.h"

#include "engine/base/invariant.h"
#include "engine/vocab/header_names.h"

namespace corvale::h2::hpack {

namespace {

// Source form of a static entry, made only of literals so the whole table can be constexpr. The
// StaticTable constructor turns each row into an HpackHeader.
struct StaticRow {
  HeaderKind kind;
  std::string_view name;  // regular fields only
  std::string_view value;
  // Nonzero only in Status rows, because a :status header carries a number and leaves its value
  // bytes empty.
  uint16_t status;
};

// RFC 7541 Appendix A.
constexpr StaticRow kStaticRows[kStaticTableLen] = {
    {HeaderKind::Authority, "", "", 0},
    {HeaderKind::Method, "", "GET", 0},
    {HeaderKind::Method, "", "POST", 0},
    {HeaderKind::Path, "", "/", 0},
    {HeaderKind::Path, "", "/index.html", 0},
    {HeaderKind::Scheme, "", "http", 0},
    {HeaderKind::Scheme, "", "https", 0},
    {HeaderKind::Status, "", "", 200},
    {HeaderKind::Status, "", "", 204},
    {HeaderKind::Status, "", "", 206},
    {HeaderKind::Status, "", "", 304},
    {HeaderKind::Status, "", "", 400},
    {HeaderKind::Status, "", "", 404},
    {HeaderKind::Status, "", "", 500},
    {HeaderKind::Field, "accept-charset", "", 0},
    {HeaderKind::Field, "accept-encoding", "gzip, deflate", 0},
    {HeaderKind::Field, "accept-language", "", 0},
    {HeaderKind::Field, "accept-ranges", "", 0},
    {HeaderKind::Field, "accept", "", 0},
    {HeaderKind::Field, "access-control-allow-origin", "", 0},
    {HeaderKind::Field, "age", "", 0},
    {HeaderKind::Field, "allow", "", 0},
    {HeaderKind::Field, "authorization", "", 0},
    {HeaderKind::Field, "cache-control", "", 0},
    {HeaderKind::Field, "content-disposition", "", 0},
    {HeaderKind::Field, "content-encoding", "", 0},
    {HeaderKind::Field, "content-language", "", 0},
    {HeaderKind::Field, "content-length", "", 0},
    {HeaderKind::Field, "content-location", "", 0},
    {HeaderKind::Field, "content-range", "", 0},
    {HeaderKind::Field, "content-type", "", 0},
    {HeaderKind::Field, "cookie", "", 0},
    {HeaderKind::Field, "date", "", 0},
    {HeaderKind::Field, "etag", "", 0},
    {HeaderKind::Field, "expect", "", 0},
    {HeaderKind::Field, "expires", "", 0},
    {HeaderKind::Field, "from", "", 0},
    {HeaderKind::Field, "host", "", 0},
    {HeaderKind::Field, "if-match", "", 0},
    {HeaderKind::Field, "if-modified-since", "", 0},
    {HeaderKind::Field, "if-none-match", "", 0},
    {HeaderKind::Field, "if-range", "", 0},
    {HeaderKind::Field, "if-unmodified-since", "", 0},
    {HeaderKind::Field, "last-modified", "", 0},
    {HeaderKind::Field, "link", "", 0},
    {HeaderKind::Field, "location", "", 0},
    {HeaderKind::Field, "max-forwards", "", 0},
    {HeaderKind::Field, "proxy-authenticate", "", 0},
    {HeaderKind::Field, "proxy-authorization", "", 0},
    {HeaderKind::Field, "range", "", 0},
    {HeaderKind::Field, "referer", "", 0},
    {HeaderKind::Field, "refresh", "", 0},
    {HeaderKind::Field, "retry-after", "", 0},
    {HeaderKind::Field, "server", "", 0},
    {HeaderKind::Field, "set-cookie", "", 0},
    {HeaderKind::Field, "strict-transport-security", "", 0},
    {HeaderKind::Field, "transfer-encoding", "", 0},
    {HeaderKind::Field, "user-agent", "", 0},
    {HeaderKind::Field, "vary", "", 0},
    {HeaderKind::Field, "via", "", 0},
    {HeaderKind::Field, "www-authenticate", "", 0},
};

// Row i of the source table becomes entries[i] and has HPACK index i + 1, so the order of the rows
// is part of the wire format and must not change.
struct StaticTable {
  HpackHeader entries[kStaticTableLen];
  // HPACK static index by standard-name number; 0 where the static table lacks the name.
  uint8_t by_standard[vocab::kStandardHeaderCount] = {};

  // Pseudo-header rows skip the name step: their text comes from pseudo_name(), and they get no
  // slot in by_standard.
  StaticTable() noexcept {
    for (std::size_t i = 0; i < kStaticTableLen; ++i) {
      const StaticRow& r = kStaticRows[i];
      HpackHeader& h = entries[i];
      h.kind = r.kind;
      h.status = r.status;
      if (r.kind == HeaderKind::Field) {
        h.name = http::FieldName::from_static(r.name);
        int std_idx = h.name.standard_index();
        // The number is used as an array subscript just below, so a row with a non-standard name
        // has to stop here.
        CV_ASSERT(std_idx >= 0, "static table names are standard header names");
        // Stores the one-based index, which leaves 0 free to mean absent; the first row of a name
        // wins. For example "accept-charset" is at i = 14 and is stored as 15. The largest index,
        // 61, fits in a uint8_t.
        if (by_standard[std_idx] == 0) by_standard[std_idx] = static_cast<uint8_t>(i + 1);
      }
      h.value.bytes = Bytes::from_static(r.value);
    }
  }
};

// Built once, on the first call, and C++ makes that initialization thread-safe. Pointers into it
// stay usable after the caller returns, which static_entry() relies on.
const StaticTable& static_table() noexcept {
  static const StaticTable t;
  return t;
}

// The standard names as ready FieldNames.
struct StandardNames {
  http::FieldName names[vocab::kStandardHeaderCount];

  // Filled in the order of vocab::kStandardHeaders, so a standard-name number is also the position
  // in `names`; standard_field_name() depends on that.
  StandardNames() noexcept {
    for (std::size_t i = 0; i < vocab::kStandardHeaderCount; ++i)
      names[i] = http::FieldName::from_static(vocab::kStandardHeaders[i]);
  }
};

const StandardNames& standard_names() noexcept {
  static const StandardNames t;
  return t;
}

}  // namespace

// The pointer leads into the shared name table, so the caller must not free it.
const http::FieldName* standard_field_name(std::string_view lower) noexcept {
  int idx = vocab::standard_header_index(lower);
  return idx < 0 ? nullptr : &standard_names().names[idx];
}

// The switch has no default, so compilers that check enum coverage can point out a kind added
// later.
std::string_view pseudo_name(HeaderKind k) noexcept {
  switch (k) {
    case HeaderKind::Field: return {};
    case HeaderKind::Authority: return ":authority";
    case HeaderKind::Method: return ":method";
    case HeaderKind::Scheme: return ":scheme";
    case HeaderKind::Path: return ":path";
    case HeaderKind::Protocol: return ":protocol";
    case HeaderKind::Status: return ":status";
  }
  CV_UNREACHABLE("header kind");
}

// Picks the candidates by length first, so a name is compared with at most three texts. A regular
// name such as "range" has length 5, fails the one comparison with ":path" and falls out to
// nullopt.
std::optional<HeaderKind> pseudo_kind(std::string_view name) noexcept {
  switch (name.size()) {
    case 5:
      if (name == ":path") return HeaderKind::Path;
      break;
    case 7:
      if (name == ":method") return HeaderKind::Method;
      if (name == ":scheme") return HeaderKind::Scheme;
      if (name == ":status") return HeaderKind::Status;
      break;
    case 9:
      if (name == ":protocol") return HeaderKind::Protocol;
      break;
    case 10:
      if (name == ":authority") return HeaderKind::Authority;
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool PseudoHeaders::has(HeaderKind k) const noexcept {
  switch (k) {
    case HeaderKind::Authority: return authority.has_value();
    case HeaderKind::Method: return method.has_value();
    case HeaderKind::Scheme: return scheme.has_value();
    case HeaderKind::Path: return path.has_value();
    case HeaderKind::Protocol: return protocol.has_value();
    case HeaderKind::Status: return status.has_value();
    // Field has no slot here; asking for it is a caller error and ends in the unreachable check.
    case HeaderKind::Field: break;
  }
  CV_UNREACHABLE("pseudo-header kind");
}

// A repeated pseudo-header silently overwrites the earlier one, so a caller that must refuse
// duplicates has to ask has() first.
void PseudoHeaders::store(HpackHeader&& h) noexcept {
  switch (h.kind) {
    case HeaderKind::Authority: authority = static_cast<Bytes&&>(h.value.bytes); return;
    case HeaderKind::Method: {
      // The value is parsed again from its bytes; text that is no method token trips the
      // assertion, so it must be checked before this call.
      std::optional<vocab::Method> m = vocab::Method::parse(h.value.view());
      CV_ASSERT(m.has_value(), ":method holds a method token");
      method.emplace(*m, h.value.bytes);
      return;
    }
    case HeaderKind::Scheme: scheme = static_cast<Bytes&&>(h.value.bytes); return;
    case HeaderKind::Path: path = static_cast<Bytes&&>(h.value.bytes); return;
    case HeaderKind::Protocol: protocol = static_cast<Bytes&&>(h.value.bytes); return;
    // The number comes from the header's own field, since the value bytes of a :status header are
    // empty.
    case HeaderKind::Status: status = h.status; return;
    case HeaderKind::Field: break;
  }
  CV_UNREACHABLE("pseudo-header kind");
}

const HpackHeader* static_entry(uint64_t index) noexcept {
  // Index 0 is tested on its own because index - 1 would wrap around. Index 8 passes and gives
  // entries[7], which is :status 200.
  if (index == 0 || index > kStaticTableLen) return nullptr;
  return &static_table().entries[index - 1];
}

// Both a non-standard name and a standard name without a static row give 0, which is not a valid
// HPACK index.
uint64_t static_name_index(const http::FieldName& name) noexcept {
  int std_idx = name.standard_index();
  return std_idx < 0 ? 0 : static_table().by_standard[std_idx];
}

// ---- DynamicTable ------------------------------------------------------------------------------

void DynamicTable::evict_oldest() noexcept {
  CV_ASSERT(len_ > 0, "evicting from a non-empty table");
  // The oldest live entry has insertion number inserted_ - len_. With inserted_ = 10, len_ = 3 and
  // a ring of 8, that is number 7 in slot 7. The mask works as a modulo only because the capacity
  // is a power of two.
  HpackHeader& old = ring_[(inserted_ - len_) & (ring_.size() - 1)];
  // Must come before the reset, after which the slot would report the size of an empty header
  // instead.
  size_ -= old.size();
  // Lets go of the shared name and value bytes now rather than when the slot is next overwritten.
  old = HpackHeader();
  --len_;
}

void DynamicTable::set_max_size(uint64_t max_size) noexcept {
  max_size_ = max_size;
  while (size_ > max_size_) evict_oldest();
}

// With a limit of 100 and two entries of 45, adding one of 42 gives 132, so the oldest goes; 45 +
// 42 = 87 then fits.
void DynamicTable::insert(HpackHeader entry) noexcept {
  uint64_t s = entry.size();
  while (len_ > 0 && size_ + s > max_size_) evict_oldest();
  // Tested after the eviction loop, because an entry above the limit must still empty the table.
  if (s > max_size_) return;
  // A full ring has no free slot, and writing at inserted_ would overwrite the oldest live entry.
  // This also covers the first insertion, when both sides are 0.
  if (len_ == ring_.size()) {
    // Re-place the live entries by insertion number in a ring twice as large.
    std::size_t cap = ring_.empty() ? 8 : ring_.size() * 2;
    Vec<HpackHeader> grown(cap);
    // Slots change with the mask, so a plain copy by position would misplace entries. Growing from
    // 8 to 16 with numbers 2 to 9 live, number 8 moves from slot 0 to slot 8. On the first
    // insertion the loop does not run, so the empty ring is never masked.
    for (uint64_t i = inserted_ - len_; i < inserted_; ++i)
      grown[i & (cap - 1)] = static_cast<HpackHeader&&>(ring_[i & (ring_.size() - 1)]);
    ring_.swap(grown);
  }
  ring_[inserted_ & (ring_.size() - 1)] = static_cast<HpackHeader&&>(entry);
  ++inserted_;
  ++len_;
  size_ += s;
}

}  // namespace corvale::h2::hpack
