/*
 * Checks that blocks keep their alignment and contents when they grow, that zeroed blocks are
 * zero, and that the containers work on top.
 */
#include "engine/base/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace corvale {
namespace {

TEST(Alloc, AlignedBlocksKeepContentsAcrossRealloc) {
  for (std::size_t align : {16u, 64u, 4096u}) {
    auto* p = static_cast<unsigned char*>(mem_alloc(100, align));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
    std::memset(p, 0xAB, 100);
    // Growing from 100 to 10000 bytes may move the block, so alignment and the old bytes are both
    // checked again.
    p = static_cast<unsigned char*>(mem_realloc(p, 10000, align));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0xAB);
    mem_free(p);
  }
  auto* z = static_cast<unsigned char*>(mem_zalloc(256));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(z[i], 0);
  mem_free(z);
  // Freeing null must do nothing.
  mem_free(nullptr);
}

TEST(Alloc, ContainersUseTheAllocator) {
  Vec<int> v;
  for (int i = 0; i < 1000; ++i) v.push_back(i);
  EXPECT_EQ(v[999], 999);
  String s(500, 'x');
  EXPECT_EQ(s.size(), 500u);
  auto o = make_owned<Vec<int>>(3, 7);
  EXPECT_EQ((*o)[2], 7);
}

}  // namespace
}  // namespace corvale
