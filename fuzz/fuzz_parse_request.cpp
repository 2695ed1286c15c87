// Request head parsing must not depend on how the bytes arrive, and must never crash.
//
// Input: one flag byte, two bytes seeding the split points, then the received bytes. The bytes
// are parsed once handed over whole and once in pieces; after every call that returns a head
// the parser is asked again with no new bytes (pipelined requests). Both runs must agree on
// every head (method, target, fields, facts), the failure, parse_error_status, the recorded
// method and trailers flag, and the bytes left buffered. After a failure the rest is buffered
// without parsing: the connection is over.
//
// Flag bits: 0 ignore_invalid_headers; 1 four header slots instead of the default; 2 the
// smallest max_buf_size; 3-5 the largest piece is 1 << (those bits) bytes.
//
// Whether a head fits under max_buf_size depends on how its bytes arrive (a head that completes
// within one read is accepted whatever its size), so the runs are compared only for inputs
// shorter than the cap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/http1/codec.h"
#include "engine/http1/role.h"
#include "fuzz/fuzz_check.h"

namespace {

using corvale::h1::Codec;
using corvale::h1::CodecConfig;
using corvale::h1::HeadOutcome;
using corvale::h1::RequestHead;

bool inside(const corvale::Bytes& head, std::string_view v) {
  const char* b = head.view().data();
  return v.empty() || (v.data() >= b && v.data() + v.size() <= b + head.size());
}

// One line per head holding everything it says, after checking what must hold of any head.
std::string render(const RequestHead& h) {
  FUZZ_CHECK(!h.head.empty());
  if (h.method.kind() == corvale::vocab::MethodKind::Extension)
    FUZZ_CHECK(inside(h.head, h.method.text()));
  std::string target(h.target.size(), '\0');
  h.target.write(target.data());
  FUZZ_CHECK(!target.empty());
  for (unsigned char c : target) FUZZ_CHECK(c > 0x20 && c < 0x7f);
  if (h.body == corvale::h1::BodyKind::Empty) FUZZ_CHECK(h.content_length == 0);
  if (h.is_connect) FUZZ_CHECK(h.method.text() == "CONNECT");
  if (h.http10) FUZZ_CHECK(h.body != corvale::h1::BodyKind::Chunked);

  std::string s(h.method.text());
  s += ' ' + target + ' ' + std::string(corvale::h1::body_kind_name(h.body)) + ' ' +
       std::to_string(h.content_length) + ' ';
  for (bool b : {h.is_connect, h.keep_alive, h.expect_continue, h.is_upgrade, h.http10,
                 h.allow_trailers})
    s += b ? '1' : '0';
  h.fields().for_each([&](const corvale::http::FieldName& n, const corvale::http::FieldValue& v) {
    FUZZ_CHECK(inside(h.head, v.view()));
    FUZZ_CHECK(corvale::http::FieldValue::valid(v.view()));
    s += " [" + std::string(n.view()) + '=' + std::string(v.view()) + ']';
  });
  return s + '\n';
}

struct Run {
  std::string heads;
  std::string error = "-";
  bool failed = false;
};

void parse(Codec& c, std::string_view data, Run& r) {
  if (r.failed) {
    c.feed(data);
    return;
  }
  for (;;) {
    std::size_t before = c.buffered() + data.size();
    HeadOutcome<RequestHead> o = corvale::h1::parse_request(c, data);
    data = {};
    if (o.incomplete()) {
      FUZZ_CHECK(c.buffered() == before);
      return;
    }
    if (o.failed()) {
      FUZZ_CHECK(o.error->kind() == corvale::h1::H1ErrorKind::Parse);
      FUZZ_CHECK(c.parse_error_status ==
                 corvale::h1::parse_error_status_for(o.error->parse_kind()));
      r.error = std::string(corvale::h1::parse_kind_name(o.error->parse_kind()));
      r.failed = true;
      return;
    }
    FUZZ_CHECK(c.buffered() + o.head.head.size() == before);
    FUZZ_CHECK(c.method && c.method->text() == o.head.method.text());
    FUZZ_CHECK(c.trailers_allowed == o.head.allow_trailers);
    r.heads += render(o.head);
  }
}

std::string state(const Codec& c) {
  std::string s(c.read_buf.view());
  s += '|' + (c.parse_error_status ? std::to_string(*c.parse_error_status) : "-");
  s += '|' + (c.method ? std::string(c.method->text()) : "-");
  s += c.trailers_allowed ? "|t" : "|f";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, std::size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = in[0];
  uint32_t seed = (uint32_t{in[1]} << 8 | in[2]) * 2654435761u + 1;
  const std::size_t max_piece = std::size_t{1} << ((flags >> 3) & 7);
  const std::string_view data(reinterpret_cast<const char*>(in + 3), size - 3);

  CodecConfig cfg;
  cfg.ignore_invalid_headers = flags & 1;
  if (flags & 2) cfg.max_headers = 4;
  if (flags & 4) cfg.max_buf_size = CodecConfig::kMinBufSize;

  Codec whole{cfg};
  Run a;
  parse(whole, data, a);

  Codec split{cfg};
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

  if (data.size() < cfg.max_buf_size) {
    FUZZ_CHECK(a.heads == b.heads);
    FUZZ_CHECK(a.error == b.error);
    FUZZ_CHECK(state(whole) == state(split));
  }
  return 0;
}
