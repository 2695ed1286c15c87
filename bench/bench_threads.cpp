// Thread scaling of the engine alone: request heads parsed on 8 threads, each on a codec and a
// copy of the bytes of its own, against 1 thread. No interpreter is involved, so this is what
// the machine allows the same work when nothing is shared: the ceiling for the Python rows of
// bench_py_threads.py.
//
// A round runs N parses on one thread, then N parses on each of 8 threads started together;
// its figure is the throughput of the 8 over that of the one (wall time, since the threads run
// at once). The median of the rounds is printed with their spread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_ratio.h"
#include "engine/http1/codec.h"
#include "engine/http1/role.h"

namespace {

using namespace corvale::h1;

constexpr int kThreads = 8;
constexpr int kRounds = 11;

std::atomic<std::size_t> g_sink{0};

// N parses of `head` on a codec of this thread's own; the head parsed with and without its
// header map filed (`with_map`).
void parse_n(const std::string& shared_head, long n, bool with_map) {
  const std::string head(shared_head.data(), shared_head.size());  // this thread's own copy
  Codec codec{CodecConfig{}};
  std::size_t sink = 0;
  for (long i = 0; i < n; ++i) {
    HeadOutcome<RequestHead> o = parse_request(codec, head);
    if (!o.complete()) std::abort();
    sink += o.head.lines.size();
    if (with_map) sink += o.head.fields().name_count();
  }
  g_sink += sink;
}

double wall_seconds(int threads, const std::string& head, long n, bool with_map) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      parse_n(head, n, with_map);
    });
  while (ready.load() < threads) std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& t : ts) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::string head = bench::data_file("browser_get.http");
  std::printf("engine head parse, browser_get.http, one codec per thread: %d threads against 1\n",
              kThreads);
  for (bool with_map : {false, true}) {
    // About 0.1 s per round on one thread.
    long n = 1000;
    while (wall_seconds(1, head, n, with_map) < 0.1) n *= 2;
    std::vector<double> ratios;
    double single = 0;
    for (int r = 0; r < kRounds; ++r) {
      const double t1 = wall_seconds(1, head, n, with_map);
      const double t8 = wall_seconds(kThreads, head, n, with_map);
      ratios.push_back(kThreads * t1 / t8);
      single += static_cast<double>(n) / t1 / kRounds;
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("  %-22s 1 thread %10.0f heads/s;  %d threads: %5.2fx (median, rounds %.2f-%.2fx)\n",
                with_map ? "+ header map:" : "parse:", single, kThreads, bench::median(ratios),
                sorted.front(), sorted.back());
  }
  return g_sink.load() == 0;
}
