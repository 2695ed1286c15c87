// The head tokenizer on arbitrary bytes: every implementation must give the same outcome, a
// buffer fed in pieces through a scan state must give at each step what a fresh call on the same
// prefix gives, and an outcome once reached (complete or error) must never change as bytes are
// appended.
//
// Input layout: byte 0 selects the mode (bits 0-1), drop_invalid (bit 2) and the slot count
// (bits 3-7: 0 to 31); bytes 1-3 give up to three split points; the rest is the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "engine/http1/tokenizer.h"

using namespace corvale::h1;

namespace {

constexpr std::size_t kMaxSlots = 32;

struct Outcome {
  HeadResult r;
  HeaderSlot slots[kMaxSlots];
};

void tokenize(int mode, std::string_view buf, std::size_t n, bool drop, ScanState* st,
              Outcome& out) {
  switch (mode) {
    case 0: out.r = tokenize_request(buf, out.slots, n, drop, st); break;
    case 1: out.r = tokenize_response(buf, out.slots, n, drop, st); break;
    default: out.r = tokenize_header_block(buf, out.slots, n, drop, st); break;
  }
}

bool same(const Outcome& a, const Outcome& b) {
  const HeadResult &x = a.r, &y = b.r;
  if (x.status != y.status) return false;
  if (x.failed()) return x.error == y.error && x.token_site == y.token_site;
  if (x.incomplete()) return true;
  if (x.head_len != y.head_len || x.header_count != y.header_count ||
      x.minor_version != y.minor_version || x.status_code != y.status_code ||
      x.method.off != y.method.off || x.method.len != y.method.len ||
      x.target.off != y.target.off || x.target.len != y.target.len ||
      x.reason.off != y.reason.off || x.reason.len != y.reason.len)
    return false;
  for (std::size_t k = 0; k < x.header_count; ++k) {
    const HeaderSlot &p = a.slots[k], &q = b.slots[k];
    if (p.name.off != q.name.off || p.name.len != q.name.len || p.value.off != q.value.off ||
        p.value.len != q.value.len)
      return false;
  }
  return true;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tokenizer fuzz: %s\n", what);
    std::abort();
  }
}

// Structural checks on a complete outcome: every slice lies inside the head.
void check_slices(const Outcome& o, std::size_t n) {
  if (!o.r.complete()) return;
  check(o.r.header_count <= n, "more headers than slots");
  auto inside = [&](ByteSpan s) { return s.off + s.len <= o.r.head_len; };
  check(inside(o.r.method) && inside(o.r.target) && inside(o.r.reason), "start line outside");
  for (std::size_t k = 0; k < o.r.header_count; ++k)
    check(inside(o.slots[k].name) && inside(o.slots[k].value) && o.slots[k].name.len > 0,
          "header outside");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int mode = data[0] & 3;
  if (mode == 3) return 0;
  const bool drop = data[0] & 4;
  const std::size_t n = data[0] >> 3;
  std::string_view buf(reinterpret_cast<const char*>(data + 4), size - 4);

  static Outcome want, got, piece, fresh;
  tokenizer_force_impl_for_test(TokenizerImpl::Scalar);
  tokenize(mode, buf, n, drop, nullptr, want);
  check_slices(want, n);
  for (TokenizerImpl impl : {TokenizerImpl::Sse42, TokenizerImpl::Avx2}) {
    if (!tokenizer_force_impl_for_test(impl)) continue;
    tokenize(mode, buf, n, drop, nullptr, got);
    check(same(want, got), "implementations disagree");
  }

  // Pieces: split points from bytes 1-3, in increasing order, each impl in turn.
  std::size_t cuts[3];
  for (int k = 0; k < 3; ++k) cuts[k] = buf.empty() ? 0 : data[1 + k] * buf.size() / 255;
  for (int a = 0; a < 3; ++a)
    for (int b = a + 1; b < 3; ++b)
      if (cuts[b] < cuts[a]) std::swap(cuts[a], cuts[b]);
  for (TokenizerImpl impl : {TokenizerImpl::Scalar, TokenizerImpl::Sse42, TokenizerImpl::Avx2}) {
    if (!tokenizer_force_impl_for_test(impl)) continue;
    ScanState st;
    for (std::size_t cut : cuts) {
      // A fresh copy each time: the buffer moves between calls, as a growing one does.
      char* copy = static_cast<char*>(std::malloc(cut ? cut : 1));
      std::memcpy(copy, buf.data(), cut);
      std::string_view prefix(copy, cut);
      tokenize(mode, prefix, n, drop, &st, piece);
      tokenize(mode, prefix, n, drop, nullptr, fresh);
      std::free(copy);
      check(same(piece, fresh), "resumed call differs from a fresh call");
      check(piece.r.incomplete() || same(piece, want), "outcome changed as bytes were appended");
    }
    tokenize(mode, buf, n, drop, &st, piece);
    check(same(piece, want), "pieces differ from the whole");
  }
  tokenizer_force_impl_for_test(TokenizerImpl::Auto);
  return 0;
}
