// Side-by-side timing of two implementations on the same input, for the ratio rows of the
// benchmarks.
//
// The machine is shared, so absolute times move with the neighbours' load. The two sides are
// therefore run alternately, in short rounds (which side goes first alternates too), and each
// round gives one ratio; the median of the rounds' ratios is reported. Noise that lasts longer
// than a round hits both sides of it alike. Times are the thread's CPU time, so that time spent
// descheduled counts for neither side.
//
// Input files: every benchmark reads the same files, bench/data/*.http for HTTP/1 heads and the
// hpack-test-case stories for HPACK (CORVALE_BENCH_DATA_DIR, CORVALE_TESTDATA_DIR).
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

inline double thread_seconds() noexcept {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds per call of `fn`, over `reps` calls.
template <class F>
double time_per_call(F& fn, long reps) {
  double t0 = thread_seconds();
  for (long i = 0; i < reps; ++i) fn();
  return (thread_seconds() - t0) / static_cast<double>(reps);
}

// How many calls of `fn` take about `seconds`.
template <class F>
long calibrate(F& fn, double seconds) {
  long reps = 1;
  for (;;) {
    double t = time_per_call(fn, reps) * static_cast<double>(reps);
    if (t >= seconds / 4 || reps > (1L << 40)) {
      double per = t / static_cast<double>(reps);
      long n = per > 0 ? static_cast<long>(seconds / per) : reps;
      return std::max(n, 1L);
    }
    reps *= 4;
  }
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Ratio {
  double ours;    // seconds per call, median of the rounds
  double theirs;  // seconds per call, median of the rounds
  double ratio;   // theirs / ours, median of the rounds' ratios
};

// Runs `ours` and `theirs` (each one call = one pass over the input) alternately for `rounds`
// rounds of about `round_seconds` each per side.
template <class A, class B>
Ratio compare(A&& ours, B&& theirs, int rounds = 21, double round_seconds = 0.02) {
  // Warm up both (caches, lazily built tables) before calibrating.
  ours();
  theirs();
  const long na = calibrate(ours, round_seconds);
  const long nb = calibrate(theirs, round_seconds);
  std::vector<double> ta, tb, r;
  for (int i = 0; i < rounds; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = time_per_call(ours, na);
      b = time_per_call(theirs, nb);
    } else {
      b = time_per_call(theirs, nb);
      a = time_per_call(ours, na);
    }
    ta.push_back(a);
    tb.push_back(b);
    r.push_back(b / a);
  }
  return Ratio{median(ta), median(tb), median(r)};
}

// Seconds per call of `fn`, the median of `rounds` rounds of about `round_seconds`.
template <class F>
double measure(F&& fn, int rounds = 21, double round_seconds = 0.02) {
  fn();
  const long n = calibrate(fn, round_seconds);
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) t.push_back(time_per_call(fn, n));
  return median(t);
}

// "<label>: <ratio>x (ours <t> us, <peer> <t> us)", the ratio rows `make bench` prints.
inline void print_ratio(const char* label, const char* peer, const Ratio& r) {
  std::printf("%-58s %6.2fx   (corvale %9.3f us, %s %9.3f us)\n", label, r.ratio, r.ours * 1e6,
              peer, r.theirs * 1e6);
  std::fflush(stdout);
}

// One ratio row: compares `ours` with `theirs` and prints the result. For profiling, the
// environment variable CORVALE_BENCH_PROFILE=ours:TEXT (or theirs:TEXT) runs only that side of
// the rows whose label contains TEXT, for about three seconds, and prints nothing.
template <class A, class B>
void row(const char* label, const char* peer, A&& ours, B&& theirs) {
  if (const char* prof = std::getenv("CORVALE_BENCH_PROFILE")) {
    std::string spec(prof);
    std::size_t colon = spec.find(':');
    std::string side = spec.substr(0, colon);
    std::string text = colon == std::string::npos ? "" : spec.substr(colon + 1);
    if (std::string(label).find(text) == std::string::npos) return;
    double end = thread_seconds() + 3;
    while (thread_seconds() < end) {
      for (int i = 0; i < 64; ++i) {
        if (side == "theirs") theirs();
        else ours();
      }
    }
    return;
  }
  print_ratio(label, peer, compare(ours, theirs));
}

// The bytes of a file, or exits with a message when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef CORVALE_BENCH_DATA_DIR
// A benchmark input from bench/data.
inline std::string data_file(const char* name) {
  return read_file(std::string(CORVALE_BENCH_DATA_DIR) + "/" + name);
}
#endif

}  // namespace bench
