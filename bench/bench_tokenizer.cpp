// Head tokenizer throughput (MB/s of head bytes) on a small GET and on a browser-like request
// with 15 header lines, per scanning implementation; plus a response head, a trailer block, and
// a large head fed in 64-byte reads through a scan state.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/http1/tokenizer.h"

using namespace corvale::h1;

namespace {

const std::string kSmallGet = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";

const std::string kBrowserGet =
    "GET /static/js/app.3f2a9c1b.js?v=20240702 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Chrome/124.0.0.0 Safari/537.36\r\n"
    "sec-ch-ua-platform: \"Windows\"\r\n"
    "Accept: */*\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Referer: https://www.example.com/products/widgets?page=2\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark; _ga=GA1.2.1234567.89012345\r\n"
    "If-None-Match: W/\"5e15153d-120f\"\r\n"
    "\r\n";

const std::string kResponse =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Tue, 02 Jul 2024 10:00:00 GMT\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 6150\r\n"
    "Last-Modified: Tue, 02 Jul 2024 09:00:00 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"668b0d8f-1806\"\r\n"
    "Cache-Control: public, max-age=3600\r\n"
    "Accept-Ranges: bytes\r\n"
    "\r\n";

const std::string kTrailers =
    "Server-Timing: db;dur=53, app;dur=47.2\r\n"
    "X-Checksum: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\r\n"
    "\r\n";

void run_head(benchmark::State& state, TokenizerImpl impl, int mode, const std::string& head) {
  if (!tokenizer_force_impl_for_test(impl)) {
    state.SkipWithError("implementation not supported by this CPU");
    return;
  }
  HeaderSlot slots[100];
  for (auto _ : state) {
    HeadResult r;
    if (mode == 0) r = tokenize_request(head, slots, 100, false);
    else if (mode == 1) r = tokenize_response(head, slots, 100, false);
    else r = tokenize_header_block(head, slots, 100, false);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(slots);
    if (!r.complete()) state.SkipWithError("head did not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
  tokenizer_force_impl_for_test(TokenizerImpl::Auto);
}

// A 64 KiB head (a long cookie) arriving in 64-byte reads: each call sees the whole buffer so far.
void BM_Trickle64(benchmark::State& state, TokenizerImpl impl) {
  if (!tokenizer_force_impl_for_test(impl)) {
    state.SkipWithError("implementation not supported by this CPU");
    return;
  }
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nCookie: ";
  while (head.size() < 65536) head += "k=0123456789abcdef; ";
  head += "\r\n\r\n";
  HeaderSlot slots[100];
  for (auto _ : state) {
    ScanState st;
    HeadResult r;
    for (std::size_t n = 64; ; n += 64) {
      if (n > head.size()) n = head.size();
      r = tokenize_request(std::string_view(head).substr(0, n), slots, 100, false, &st);
      if (!r.incomplete()) break;
    }
    benchmark::DoNotOptimize(r);
    if (!r.complete()) state.SkipWithError("head did not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
  tokenizer_force_impl_for_test(TokenizerImpl::Auto);
}

#define CV_IMPLS(X) X(Auto) X(Scalar) X(Sse42) X(Avx2)
#define CV_REG(I)                                                                          \
  BENCHMARK_CAPTURE(run_head, small_get_##I, TokenizerImpl::I, 0, kSmallGet);              \
  BENCHMARK_CAPTURE(run_head, browser_get_##I, TokenizerImpl::I, 0, kBrowserGet);          \
  BENCHMARK_CAPTURE(run_head, response_##I, TokenizerImpl::I, 1, kResponse);               \
  BENCHMARK_CAPTURE(run_head, trailers_##I, TokenizerImpl::I, 2, kTrailers);               \
  BENCHMARK_CAPTURE(BM_Trickle64, cookie_64k_##I, TokenizerImpl::I);
CV_IMPLS(CV_REG)

}  // namespace

BENCHMARK_MAIN();
