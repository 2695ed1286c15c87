// Arbitrary header blocks through the HPACK decoder, each decoded whole by one decoder and cut
// into HEADERS + CONTINUATION passes at arbitrary points by another: nothing may crash, and both
// must agree on the outcome, the stored fields and the dynamic table.
//
// Input: one byte choosing the header-list limit, then blocks, each as
//   [length][split seed][size-update flag and size, when the seed's top bit is set: 2 bytes]
//   [length bytes of block].
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/invariant.h"
#include "engine/http2/hpack_decoder.h"

namespace {

using namespace corvale::h2::hpack;
using R = DecodeResult;

struct Outcome {
  R result = R::Ok;
  std::vector<std::pair<std::string, std::string>> fields;
  bool over_size = false;
};

std::vector<std::pair<std::string, std::string>> stored(const HeaderBlock& b) {
  std::vector<std::pair<std::string, std::string>> out;
  auto put = [&](const char* n, const std::optional<corvale::Bytes>& v) {
    if (v) out.emplace_back(n, std::string(v->view()));
  };
  if (b.pseudo.method) out.emplace_back(":method", std::string(b.pseudo.method->text()));
  put(":scheme", b.pseudo.scheme);
  put(":authority", b.pseudo.authority);
  put(":path", b.pseudo.path);
  put(":protocol", b.pseudo.protocol);
  if (b.pseudo.status) out.emplace_back(":status", std::to_string(*b.pseudo.status));
  b.fields.for_each([&](const corvale::http::FieldName& n, const corvale::http::FieldValue& v) {
    out.emplace_back(std::string(n.view()), std::string(v.view()));
  });
  return out;
}

bool ends_connection(R r) { return r != R::Ok && r != R::MalformedMessage; }

// Feeds the pieces as the frame decoder does: on after Ok, MalformedMessage and NeedMore, stop at
// any other result.
Outcome drive(HpackDecoder& d, const std::vector<std::string>& pieces, uint64_t max) {
  HeaderBlock b;
  corvale::BytesMut buf;
  R r = R::Ok;
  for (const std::string& p : pieces) {
    buf.append(p);
    r = d.decode_header_block(b, buf, max);
    if (ends_connection(r) && !is_need_more(r)) break;
  }
  return {r, stored(b), b.is_over_size};
}

void same_tables(const HpackDecoder& a, const HpackDecoder& b) {
  CV_ASSERT(a.table().size() == b.table().size() && a.table().len() == b.table().len() &&
                a.table().max_size() == b.table().max_size(),
            "split and whole decoding keep the same table");
  for (std::size_t i = 0; i < a.table().len(); ++i)
    CV_ASSERT(a.table().get(i)->same_field(*b.table().get(i)), "same table entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint64_t kLimits[] = {0, 64, 200, 1024, 16384, 16777216};
  const uint64_t max = kLimits[data[0] % 6];
  std::size_t i = 1;
  HpackDecoder whole, split;
  while (i + 2 <= size) {
    std::size_t len = data[i];
    uint8_t seed = data[i + 1];
    i += 2;
    if (seed & 0x80) {
      if (i + 2 > size) break;
      uint64_t s = static_cast<uint64_t>(data[i]) << 8 | data[i + 1];
      whole.set_max_size_update(s);
      split.set_max_size_update(s);
      i += 2;
    }
    if (len > size - i) len = size - i;
    std::string block(reinterpret_cast<const char*>(data + i), len);
    i += len;

    // Cut points from the seed: pieces of 1 to 8 bytes, or two halves.
    std::vector<std::string> pieces;
    if (seed & 0x40) {
      std::size_t at = block.empty() ? 0 : (seed * 37u) % (block.size() + 1);
      pieces = {block.substr(0, at), block.substr(at)};
    } else {
      uint32_t x = seed | 1;
      for (std::size_t at = 0; at < block.size();) {
        x = x * 1103515245u + 12345u;
        std::size_t n = 1 + (x >> 16) % 8;
        pieces.push_back(block.substr(at, n));
        at += n;
      }
      if (pieces.empty()) pieces.emplace_back();
    }

    Outcome a = drive(whole, {block}, max);
    Outcome b = drive(split, pieces, max);
    CV_ASSERT(a.result == b.result, "split and whole decoding give the same result");
    CV_ASSERT(a.fields == b.fields, "split and whole decoding store the same fields");
    CV_ASSERT(a.over_size == b.over_size, "split and whole decoding agree on the size limit");
    if (ends_connection(a.result)) break;  // the connection is over; the tables may differ now
    same_tables(whole, split);
  }
  return 0;
}
