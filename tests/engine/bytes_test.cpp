#include "engine/base/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvale {
namespace {

TEST(Bytes, SlicesShareTheBlockAndOutliveTheBuffer) {
  Bytes part;
  {
    BytesMut m;
    m.append("hello world");
    Bytes all = m.freeze();
    part = all.slice(6, 5);
    EXPECT_EQ(all.view(), "hello world");
    EXPECT_EQ(part.data(), all.data() + 6);
  }
  EXPECT_EQ(part.view(), "world");
  EXPECT_EQ(Bytes::from_static("abc").view(), "abc");
  EXPECT_TRUE(Bytes::copy_from("", 0).empty());
}

TEST(BytesMut, SplitToHandsOutAPrefixThatCannotOverwriteTheRest) {
  BytesMut m;
  m.append("abcdef");
  BytesMut front = m.split_to(2);
  EXPECT_EQ(front.view(), "ab");
  EXPECT_EQ(m.view(), "cdef");
  front.append("XY");  // must move, not overwrite "cd"
  EXPECT_EQ(front.view(), "abXY");
  EXPECT_EQ(m.view(), "cdef");
}

TEST(BytesMut, UnsplitRejoinsAdjoiningPiecesWithoutCopying) {
  BytesMut m(64);
  m.append("0123456789");
  const unsigned char* base = m.data();
  BytesMut head = m.split_to(4);
  head.unsplit(std::move(m));
  EXPECT_EQ(head.view(), "0123456789");
  EXPECT_EQ(head.data(), base);

  // Not adjoining: copied in order.
  BytesMut a, b;
  a.append("ab");
  b.append("cd");
  a.unsplit(std::move(b));
  EXPECT_EQ(a.view(), "abcd");

  // An empty buffer takes the other over.
  BytesMut e;
  BytesMut f;
  f.append("xyz");
  const unsigned char* fp = f.data();
  e.unsplit(std::move(f));
  EXPECT_EQ(e.data(), fp);
}

TEST(BytesMut, SplitThenRestoreKeepsOrderAcrossManyRounds) {
  BytesMut read;
  std::string model;
  for (int i = 0; i < 2000; ++i) {
    std::string piece(static_cast<size_t>(i % 17 + 1), static_cast<char>('a' + i % 26));
    read.append(piece);
    model += piece;
    if (i % 3 == 0) {
      BytesMut taken = read.split();
      EXPECT_TRUE(read.empty());
      read.unsplit(std::move(taken));
    }
    if (i % 5 == 0) {
      std::size_t n = read.size() / 2;
      BytesMut front = read.split_to(n);
      ASSERT_EQ(front.view(), model.substr(0, n));
      model.erase(0, n);
    }
    ASSERT_EQ(read.view(), model);
  }
}

TEST(BytesMut, FreezeLeavesAnEmptyBufferThatKeepsWorking) {
  BytesMut m;
  m.append("one");
  Bytes one = m.freeze();
  m.append("two");
  EXPECT_EQ(one.view(), "one");
  EXPECT_EQ(m.view(), "two");
  m.advance(1);
  EXPECT_EQ(m.view(), "wo");
}

}  // namespace
// A batch takes its references up front; every one must come back, whether a slice took it or
// the batch gave it back at its end. Once they have, the buffer is again the block's only owner
// and may move its bytes to the front instead of allocating (an extra reference would force a
// new block, a missing one would free the block under the slices: ASan runs this too).
TEST(SliceBatch, EveryReferenceComesBackWhetherTakenOrNot) {
  const std::string text = "abcdef";
  for (std::size_t taken : {0u, 1u, 3u}) {
    BytesMut m(64);
    m.append(text);
    const unsigned char* base = m.data();
    std::vector<Bytes> kept;
    {
      Bytes src = m.split_frozen(text.size());
      SliceBatch batch(src, 3);
      for (std::size_t i = 0; i < taken; ++i) kept.push_back(batch.take(i, 2));
    }
    for (std::size_t i = 0; i < taken; ++i) EXPECT_EQ(kept[i].view(), text.substr(i, 2));
    kept.clear();
    m.append(std::string(60, 'x'));
    EXPECT_EQ(m.data(), base) << taken;
  }
  // Static bytes have no block to count.
  Bytes st = Bytes::from_static("static");
  SliceBatch batch(st, 2);
  EXPECT_EQ(batch.take(1, 3).view(), "tat");
}

}  // namespace corvale
