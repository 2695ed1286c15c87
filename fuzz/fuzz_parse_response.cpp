// Response head parsing must not depend on how the bytes arrive, and must never crash.
//
// Input: one flag byte, two bytes seeding the split points, then the received bytes. The bytes
// are parsed once handed over whole and once in pieces. A final head ends parsing: what follows
// it is body and is only buffered, as it is after a failure. Both runs must agree on the head,
// the failure and the bytes left buffered, and neither may change the recorded request method.
//
// Flag bits: 0-1 the recorded request method (none, GET, HEAD, CONNECT); 2 the request carried
// a close token; 3 the smallest max_buf_size; 4-6 the largest piece is 1 << (those bits) bytes.
// As for requests, the runs are compared only for inputs shorter than max_buf_size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/http1/codec.h"
#include "engine/http1/role.h"
#include "fuzz/fuzz_check.h"

namespace {

using corvale::h1::BodyKind;
using corvale::h1::Codec;
using corvale::h1::CodecConfig;
using corvale::h1::HeadOutcome;
using corvale::h1::ResponseHead;

std::string render(const ResponseHead& h, const Codec& c) {
  FUZZ_CHECK(h.status >= 100 && h.status <= 999);
  FUZZ_CHECK(h.status == 101 || h.status >= 200);
  if (h.body == BodyKind::Empty) FUZZ_CHECK(h.content_length == 0);
  if (h.body == BodyKind::Length) FUZZ_CHECK(h.content_length != 0);
  if (h.is_upgrade) FUZZ_CHECK(!h.keep_alive && h.body == BodyKind::Empty);
  FUZZ_CHECK(h.wants_keep_alive ==
             (h.keep_alive && h.body != BodyKind::Close && !c.request_connection_close));
  std::string s = std::to_string(h.status) + ' ' + std::string(corvale::h1::body_kind_name(h.body)) +
                  ' ' + std::to_string(h.content_length) + ' ';
  for (bool b : {h.keep_alive, h.is_upgrade, h.http10, h.wants_keep_alive}) s += b ? '1' : '0';
  h.fields.for_each([&](const corvale::http::FieldName& n, const corvale::http::FieldValue& v) {
    FUZZ_CHECK(corvale::http::FieldValue::valid(v.view()));
    s += " [" + std::string(n.view()) + '=' + std::string(v.view()) + ']';
  });
  return s;
}

struct Run {
  std::string head = "-";
  std::string error = "-";
  bool done = false;
};

void parse(Codec& c, std::string_view data, Run& r) {
  if (r.done) {
    c.feed(data);
    return;
  }
  std::size_t before = c.buffered() + data.size();
  HeadOutcome<ResponseHead> o = corvale::h1::receive_head(c, data);
  FUZZ_CHECK(c.buffered() <= before);
  if (o.incomplete()) return;
  r.done = true;
  if (o.failed()) {
    FUZZ_CHECK(o.error->kind() == corvale::h1::H1ErrorKind::Parse);
    r.error = std::string(corvale::h1::parse_kind_name(o.error->parse_kind()));
    return;
  }
  r.head = render(o.head, c);
}

void configure(Codec& c, uint8_t flags) {
  static const char* const kMethods[] = {nullptr, "GET", "HEAD", "CONNECT"};
  if (const char* m = kMethods[flags & 3])
    c.method = corvale::vocab::OwnedMethod(*corvale::vocab::Method::parse(m));
  c.request_connection_close = flags & 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, std::size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = in[0];
  uint32_t seed = (uint32_t{in[1]} << 8 | in[2]) * 2654435761u + 1;
  const std::size_t max_piece = std::size_t{1} << ((flags >> 4) & 7);
  const std::string_view data(reinterpret_cast<const char*>(in + 3), size - 3);

  CodecConfig cfg;
  if (flags & 8) cfg.max_buf_size = CodecConfig::kMinBufSize;

  Codec whole{cfg};
  configure(whole, flags);
  Run a;
  parse(whole, data, a);

  Codec split{cfg};
  configure(split, flags);
  Run b;
  for (std::size_t off = 0; off < data.size();) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    std::size_t k = 1 + seed % max_piece;
    if (k > data.size() - off) k = data.size() - off;
    parse(split, data.substr(off, k), b);
    off += k;
  }

  for (const Codec* c : {&whole, &split})
    FUZZ_CHECK(c->method.has_value() == ((flags & 3) != 0));
  if (data.size() < cfg.max_buf_size) {
    FUZZ_CHECK(a.head == b.head);
    FUZZ_CHECK(a.error == b.error);
    FUZZ_CHECK(whole.read_buf.view() == split.read_buf.view());
  }
  return 0;
}
