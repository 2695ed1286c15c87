// Head tokenizer throughput (GB/s of head bytes) on the heads of bench/data, with the
// implementation the CPU check picks and with each scanning implementation forced; plus a large
// head fed in 64-byte reads through a scan state. Each figure is the median of short rounds
// (bench/peer_ratio.h); with no peer beside them these are absolute and move with the machine's
// load.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/peer_ratio.h"
#include "engine/http1/tokenizer.h"

using namespace corvale::h1;

namespace {

enum class Mode { Request, Response, Block };

HeaderSlot g_slots[100];
std::size_t g_sink = 0;

void tokenize_once(Mode mode, const std::string& head) {
  HeadResult r;
  if (mode == Mode::Request) r = tokenize_request(head, g_slots, 100, false);
  else if (mode == Mode::Response) r = tokenize_response(head, g_slots, 100, false);
  else r = tokenize_header_block(head, g_slots, 100, false);
  if (!r.complete()) std::abort();
  g_sink += r.header_count + g_slots[0].value.len;
}

// A 64 KiB head (a long cookie) arriving in 64-byte reads: each call sees the whole buffer so far.
void trickle_once(const std::string& head) {
  ScanState st;
  HeadResult r;
  for (std::size_t n = 64;; n += 64) {
    if (n > head.size()) n = head.size();
    r = tokenize_request(std::string_view(head).substr(0, n), g_slots, 100, false, &st);
    if (!r.incomplete()) break;
  }
  if (!r.complete()) std::abort();
  g_sink += r.header_count;
}

void print_rate(const char* label, std::size_t bytes, double seconds) {
  std::printf("%-58s %6.2f GB/s   (%9.3f us)\n", label, static_cast<double>(bytes) / seconds / 1e9,
              seconds * 1e6);
  std::fflush(stdout);
}

const char* impl_name(TokenizerImpl i) {
  switch (i) {
    case TokenizerImpl::Auto: return "auto";
    case TokenizerImpl::Scalar: return "scalar";
    case TokenizerImpl::Sse42: return "sse4.2";
    case TokenizerImpl::Avx2: return "avx2";
  }
  return "?";
}

}  // namespace

int main() {
  struct Input {
    const char* file;
    Mode mode;
  };
  const Input inputs[] = {{"browser_get.http", Mode::Request},
                          {"small_get.http", Mode::Request},
                          {"large_50.http", Mode::Request},
                          {"response.http", Mode::Response},
                          {"trailers.http", Mode::Block}};
  for (TokenizerImpl impl :
       {TokenizerImpl::Auto, TokenizerImpl::Scalar, TokenizerImpl::Sse42, TokenizerImpl::Avx2}) {
    if (!tokenizer_force_impl_for_test(impl)) continue;
    for (const Input& in : inputs) {
      // The other implementations only on the browser request, for comparison.
      if (impl != TokenizerImpl::Auto && in.file != inputs[0].file) continue;
      const std::string head = bench::data_file(in.file);
      char label[128];
      std::snprintf(label, sizeof label, "head tokenizer (%s), %s (%zu bytes)", impl_name(impl),
                    in.file, head.size());
      print_rate(label, head.size(), bench::measure([&] { tokenize_once(in.mode, head); }));
    }
  }
  tokenizer_force_impl_for_test(TokenizerImpl::Auto);

  std::string cookie = "GET / HTTP/1.1\r\nHost: a\r\nCookie: ";
  while (cookie.size() < 65536) cookie += "k=0123456789abcdef; ";
  cookie += "\r\n\r\n";
  print_rate("head tokenizer (auto), 64 KiB head in 64-byte reads", cookie.size(),
             bench::measure([&] { trickle_once(cookie); }));
  return g_sink == 0;
}
