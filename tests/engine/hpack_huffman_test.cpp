#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "engine/http2/hpack_huffman.h"
#include "tests/engine/hpack_test_util.h"

namespace {

namespace code {
// The generated code table, read here only to build an independent bit-by-bit decoder.
#include "engine/http2/hpack_huffman_table.inc"
}  // namespace code

using corvale::h2::hpack::huffman_decode;
using corvale::h2::hpack::huffman_encode;
using corvale::h2::hpack::huffman_encoded_len;
using hpack_test::hex;
using hpack_test::unhex;

std::string encode(std::string_view s) {
  std::string out(huffman_encoded_len(s), '\0');
  std::size_t n = huffman_encode(s, reinterpret_cast<unsigned char*>(out.data()));
  out.resize(n);
  return out;
}

std::optional<std::string> decode(std::string_view in) {
  std::string out(2 * in.size() + 1, '\0');
  std::size_t n = 0;
  bool value_bytes = false;
  if (!huffman_decode(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                      reinterpret_cast<unsigned char*>(out.data()), &n, &value_bytes))
    return std::nullopt;
  out.resize(n);
  EXPECT_EQ(value_bytes, corvale::http::FieldValue::valid(out)) << hex(out);
  return out;
}

// Walks the input one bit at a time against every code: the decoding rules written as plainly
// as possible (no code may be EOS; what is left after the last whole code must be fewer than 8
// one bits).
std::optional<std::string> reference_decode(std::string_view in) {
  auto bit = [&](std::size_t i) { return (static_cast<unsigned char>(in[i / 8]) >> (7 - i % 8)) & 1; };
  const std::size_t total = in.size() * 8;
  std::string out;
  std::size_t pos = 0;
  while (pos < total) {
    int found = -1;
    for (int s = 0; s < 257 && found < 0; ++s) {
      unsigned len = code::kHuffLen[s];
      if (pos + len > total) continue;
      uint32_t v = 0;
      for (unsigned k = 0; k < len; ++k) v = v << 1 | bit(pos + k);
      if (v == code::kHuffCode[s]) found = s;
    }
    if (found < 0) {
      if (total - pos >= 8) return std::nullopt;
      for (std::size_t k = pos; k < total; ++k)
        if (!bit(k)) return std::nullopt;
      return out;
    }
    if (found == 256) return std::nullopt;
    out += static_cast<char>(found);
    pos += code::kHuffLen[found];
  }
  return out;
}

TEST(HpackHuffman, AppendixCStrings) {
  const std::pair<const char*, const char*> cases[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"307", "640eff"},
      {"private", "aec3771a4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
      {"Mon, 21 Oct 2013 20:13:22 GMT", "d07abe941054d444a8200595040b8166e084a62d1bff"},
      {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
      {"gzip", "9bd9ab"},
      {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
       "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
  };
  for (const auto& [text, coded] : cases) {
    EXPECT_EQ(hex(encode(text)), coded) << text;
    EXPECT_EQ(huffman_encoded_len(text), std::string(coded).size() / 2) << text;
    EXPECT_EQ(decode(unhex(coded)), std::optional<std::string>(text)) << text;
  }
}

TEST(HpackHuffman, EveryByteRoundTrips) {
  std::string all;
  for (int c = 0; c < 256; ++c) {
    std::string one(1, static_cast<char>(c));
    EXPECT_EQ(decode(encode(one)), std::optional<std::string>(one)) << c;
    all += one;
  }
  EXPECT_EQ(decode(encode(all)), std::optional<std::string>(all));
  EXPECT_EQ(decode(""), std::optional<std::string>(""));
}

TEST(HpackHuffman, PaddingAndEos) {
  // 'a' is 00011: three one bits of padding pass, a zero bit in the padding or a whole byte of
  // padding fails.
  EXPECT_EQ(decode(unhex("1f")), std::optional<std::string>("a"));
  EXPECT_EQ(decode(unhex("1e")), std::nullopt);
  EXPECT_EQ(decode(unhex("1fff")), std::nullopt);
  EXPECT_EQ(decode(unhex("ff")), std::nullopt);
  // '&' is 11111000: a code may fill the last byte; a whole byte after the last code is never
  // padding.
  EXPECT_EQ(decode(unhex("f8")), std::optional<std::string>("&"));
  EXPECT_EQ(decode(unhex("f8fe")), std::nullopt);
  // EOS (30 one bits) followed by two bits of padding.
  EXPECT_EQ(decode(unhex("ffffffff")), std::nullopt);
  // A long code cut short: the first 16 bits of '\' (19 bits) are not all ones.
  std::string bs = encode("\\");
  EXPECT_EQ(decode(bs.substr(0, 2)), std::nullopt);
}

TEST(HpackHuffman, MatchesBitByBitDecoder) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string in;
    if (iter % 2) {
      // Random bytes: mostly invalid somewhere.
      in.resize(rng() % 12);
      for (char& c : in) c = static_cast<char>(rng());
    } else {
      // A valid coding of random text (rare bytes included), sometimes cut or with one bit flipped.
      std::string text(rng() % 20, '\0');
      for (char& c : text) c = static_cast<char>(rng() % 4 ? 'a' + rng() % 26 : rng());
      in = encode(text);
      if (!in.empty() && rng() % 3 == 0) in.resize(rng() % in.size());
      if (!in.empty() && rng() % 3 == 0) in[rng() % in.size()] ^= static_cast<char>(1 << (rng() % 8));
    }
    ASSERT_EQ(decode(in), reference_decode(in)) << hex(in);
  }
}

TEST(HpackHuffman, LongerStringsMatchBitByBitDecoder) {
  // Long enough for several whole lookup groups before the last bytes, with rare bytes (long
  // codes) and damage at any place, also inside a group.
  std::mt19937 rng(11);
  for (int iter = 0; iter < 1500; ++iter) {
    std::string in;
    if (iter % 3 == 0) {
      in.resize(8 + rng() % 40);
      for (char& c : in) c = static_cast<char>(rng());
    } else {
      std::string text(10 + rng() % 60, '\0');
      for (char& c : text) c = static_cast<char>(rng() % 8 ? 'a' + rng() % 26 : rng());
      in = encode(text);
      if (rng() % 3 == 0) in.resize(rng() % in.size());
      if (!in.empty() && rng() % 2) in[rng() % in.size()] ^= static_cast<char>(1 << (rng() % 8));
    }
    ASSERT_EQ(decode(in), reference_decode(in)) << hex(in);
  }
}

}  // namespace
