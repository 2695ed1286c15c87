// Chunked body decoding must not depend on how the bytes arrive.
//
// Input: one flag byte, two bytes seeding the split points, then the body bytes. The body is
// decoded once fed whole and once fed in pieces (decoding after every piece); both runs must
// agree on the data (concatenated), completion, the failure, the trailers and the bytes left
// over. A failure must repeat on every later step.
//
// Flag bits: 0 report the end of input after the last byte; 1 use small trailer limits;
// 2-4 the largest piece is 1 << (those bits) bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "engine/http1/decode.h"
#include "fuzz/fuzz_check.h"

namespace {

using corvale::h1::BodyDecoder;
using corvale::h1::DecodeResult;
using corvale::h1::DecodeStatus;

struct Run {
  std::string data;
  bool complete = false;
  bool failed = false;
  corvale::IoKind io = corvale::IoKind::Other;
  std::string text;
};

void drain(BodyDecoder& d, Run& r) {
  for (;;) {
    DecodeResult s = d.decode();
    switch (s.status) {
      case DecodeStatus::Data:
        FUZZ_CHECK(!s.data.empty());
        FUZZ_CHECK(!r.complete && !r.failed);
        r.data.append(s.data.view());
        continue;
      case DecodeStatus::NeedMore:
        FUZZ_CHECK(!d.is_complete() && !r.complete && !r.failed);
        return;
      case DecodeStatus::Complete:
        FUZZ_CHECK(d.is_complete() && !r.failed);
        r.complete = true;
        return;
      case DecodeStatus::Failed: {
        FUZZ_CHECK(!d.is_complete() && !r.complete);
        const corvale::ErrorCause* c = s.error->cause();
        FUZZ_CHECK(c && c->io);
        std::string text(c->text);
        if (r.failed) FUZZ_CHECK(r.io == *c->io && r.text == text);
        r.failed = true;
        r.io = *c->io;
        r.text = std::move(text);
        return;
      }
    }
  }
}

std::string render(const std::optional<corvale::http::HeaderFields>& t) {
  std::string s;
  if (!t) return "-";
  t->for_each([&](const corvale::http::FieldName& n, const corvale::http::FieldValue& v) {
    s.append(n.view());
    s += '\0';
    s.append(v.view());
    s += '\n';
  });
  return s;
}

BodyDecoder make(uint8_t flags) {
  if (flags & 2) return BodyDecoder::chunked(corvale::h1::ChunkedLimits{3, 96});
  return BodyDecoder::chunked();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, std::size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = in[0];
  uint32_t seed = (uint32_t{in[1]} << 8 | in[2]) * 2654435761u + 1;
  const bool eof = flags & 1;
  const std::size_t max_piece = std::size_t{1} << ((flags >> 2) & 7);
  const char* body = reinterpret_cast<const char*>(in + 3);
  const std::size_t n = size - 3;

  BodyDecoder whole = make(flags);
  Run a;
  whole.feed(body, n);
  if (eof) whole.mark_eof();
  drain(whole, a);

  BodyDecoder split = make(flags);
  Run b;
  for (std::size_t off = 0; off < n;) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    std::size_t k = 1 + seed % max_piece;
    if (k > n - off) k = n - off;
    if (seed & 0x100000) {
      split.feed(body + off, k);
    } else {
      corvale::BytesMut piece;
      piece.append(body + off, k);
      split.feed(std::move(piece));
    }
    off += k;
    drain(split, b);
  }
  if (eof) split.mark_eof();
  drain(split, b);

  FUZZ_CHECK(a.data == b.data);
  FUZZ_CHECK(a.complete == b.complete);
  FUZZ_CHECK(a.failed == b.failed);
  FUZZ_CHECK(a.io == b.io && a.text == b.text);
  FUZZ_CHECK(whole.buffered() == split.buffered());
  FUZZ_CHECK(whole.take_buffered().view() == split.take_buffered().view());
  FUZZ_CHECK(render(whole.take_trailers()) == render(split.take_trailers()));
  FUZZ_CHECK(!whole.take_trailers());
  if (!a.complete && !a.failed) FUZZ_CHECK(!eof);

  // Failures are final and completion is permanent, whatever arrives later.
  whole.feed("0\r\n\r\n");
  whole.mark_eof();
  Run again = a;
  drain(whole, again);
  if (a.failed) FUZZ_CHECK(again.failed && again.text == a.text && again.data == a.data);
  if (a.complete) FUZZ_CHECK(again.complete && again.data == a.data);
  return 0;
}
