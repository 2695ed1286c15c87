/*
 * Checks the HPACK static table, the name lookups and the dynamic table directly, without encoding
 * or decoding a block. Static indices start at 1, so 0 can mean "no entry", while the dynamic
 * table counts from 0 at its newest entry. The lookups are tested in both directions, from an
 * entry or kind to its name and back.
 */
#include <gtest/gtest.h>

#include "engine/http2/hpack_table.h"
#include "engine/vocab/header_names.h"

namespace {

using namespace corvale::h2::hpack;

TEST(HpackTable, StaticEntries) {
  EXPECT_EQ(static_entry(0), nullptr);
  EXPECT_EQ(static_entry(62), nullptr);
  EXPECT_EQ(static_entry(1)->name_view(), ":authority");
  EXPECT_EQ(static_entry(3)->value.view(), "POST");
  EXPECT_EQ(static_entry(11)->status, 304);
  // An entry counts its name, its value and 32 more bytes: 7 for ":status", 3 for "304", 42 in
  // all.
  EXPECT_EQ(static_entry(11)->size(), 42u);
  EXPECT_EQ(static_entry(19)->name_view(), "accept");
  EXPECT_EQ(static_entry(61)->name_view(), "www-authenticate");
  // Every regular static name is a standard name and maps back to its first static index.
  for (uint64_t i = 15; i <= kStaticTableLen; ++i) {
    const HpackHeader* e = static_entry(i);
    ASSERT_GE(e->name.standard_index(), 0) << i;
    EXPECT_EQ(static_name_index(e->name), i) << i;
  }
  EXPECT_EQ(static_name_index(*corvale::http::FieldName::parse("te")), 0u);
  EXPECT_EQ(static_name_index(*corvale::http::FieldName::parse("x-custom")), 0u);
}

TEST(HpackTable, StandardNamesAndPseudoNames) {
  for (std::string_view n : corvale::vocab::kStandardHeaders) {
    const corvale::http::FieldName* f = standard_field_name(n);
    ASSERT_NE(f, nullptr) << n;
    EXPECT_EQ(f->view(), n);
    EXPECT_GE(f->standard_index(), 0);
  }
  // Near misses: cut short, one letter too long, or in the wrong case. The lookup needs the exact
  // lower-case name.
  for (std::string_view n : {"", "x", "acceptx", "Accept", "x-custom-header", "dat", "datee"})
    EXPECT_EQ(standard_field_name(n), nullptr) << n;
  for (HeaderKind k : {HeaderKind::Authority, HeaderKind::Method, HeaderKind::Scheme, HeaderKind::Path,
                       HeaderKind::Protocol, HeaderKind::Status})
    EXPECT_EQ(pseudo_kind(pseudo_name(k)), std::optional<HeaderKind>(k));
  EXPECT_EQ(pseudo_kind(":Method"), std::nullopt);
  EXPECT_EQ(pseudo_kind(":"), std::nullopt);
}

TEST(HpackTable, DynamicTableEvictsOldestAndGrows) {
  DynamicTable t(200);
  for (int i = 0; i < 20; ++i)
    t.insert(HpackHeader::field(*corvale::http::FieldName::parse("k" + std::to_string(i)),
                                corvale::http::FieldValue(corvale::Bytes::copy_from("v"))));
  // Each entry is 2 or 3 + 1 + 32 bytes: the newest five fit in 200.
  EXPECT_EQ(t.len(), 5u);
  EXPECT_EQ(t.get(0)->name.view(), "k19");
  EXPECT_EQ(t.get(4)->name.view(), "k15");
  EXPECT_EQ(t.get(5), nullptr);
  // "k15" to "k19" take 3 + 1 + 32 = 36 bytes each, 180 together; a sixth would need 216.
  EXPECT_EQ(t.size(), 5u * 36);
  // Lowering the limit evicts at once: two entries take 72 bytes, three would take 108.
  t.set_max_size(80);
  EXPECT_EQ(t.len(), 2u);
  EXPECT_EQ(t.get(1)->name.view(), "k18");
  t.set_max_size(0);
  EXPECT_EQ(t.len(), 0u);
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
