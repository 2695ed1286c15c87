// HPACK against nghttp2, measured in the same run: decoding every hpack-test-case story (all four
// encoder directories) and encoding the raw-data stories.
//
// Decoding on our side is the full inbound path: every block is decoded into a header block with
// admission (fields filed into the header map). nghttp2's inflater emits each field once.
// Encoding: our encoder with its indexing policy (every string Huffman-coded) against nghttp2's
// deflater with its own, each with a 4096-byte table.
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/http2/hpack_decoder.h"
#include "engine/http2/hpack_encoder.h"
#include "tests/engine/hpack_story.h"

namespace {

using namespace corvale::h2::hpack;

struct WireStory {
  std::vector<std::optional<uint64_t>> table_sizes;
  std::vector<std::string> wires;
  std::size_t total = 0;
};

struct RawCase {
  PseudoHeaders pseudo;
  corvale::http::HeaderFields fields;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<nghttp2_nv> nv;
};

std::vector<WireStory> g_wire;
std::vector<std::vector<RawCase>> g_raw;
std::size_t g_wire_bytes = 0;

void load() {
  for (const char* dir : hpack_story::kEncoderDirs) {
    for (const hpack_story::Story& st : hpack_story::load_dir(dir)) {
      WireStory w;
      for (const auto& c : st.cases) {
        w.table_sizes.push_back(c.header_table_size);
        w.wires.push_back(c.wire);
        w.total += c.wire.size();
        g_wire_bytes += c.wire.size();
      }
      g_wire.push_back(std::move(w));
    }
  }
  for (const hpack_story::Story& st : hpack_story::load_dir("raw-data")) {
    std::vector<RawCase> cases;
    for (const auto& c : st.cases) {
      RawCase r;
      r.headers = c.headers;
      if (!hpack_story::to_block(c.headers, r.pseudo, r.fields)) continue;
      cases.push_back(std::move(r));
    }
    for (RawCase& r : cases) {
      for (auto& [n, v] : r.headers)
        r.nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                        v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    g_raw.push_back(std::move(cases));
  }
}

void BM_DecodeCorvale(benchmark::State& state) {
  std::size_t fields = 0;
  for (auto _ : state) {
    for (const WireStory& st : g_wire) {
      // As the frame decoder does: one receive buffer, each block split off it without a copy.
      corvale::BytesMut received(st.total);
      for (const std::string& w : st.wires) received.append(w);
      HpackDecoder d;
      for (std::size_t i = 0; i < st.wires.size(); ++i) {
        if (st.table_sizes[i]) d.set_max_size_update(*st.table_sizes[i]);
        HeaderBlock b;
        corvale::BytesMut buf = received.split_to(st.wires[i].size());
        DecodeResult r = d.decode_header_block(b, buf, 16777216);
        benchmark::DoNotOptimize(r);
        fields += b.fields.size();
      }
    }
  }
  benchmark::DoNotOptimize(fields);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_wire_bytes));
}

void BM_DecodeNghttp2(benchmark::State& state) {
  std::size_t fields = 0;
  for (auto _ : state) {
    for (const WireStory& st : g_wire) {
      nghttp2_hd_inflater* infl;
      nghttp2_hd_inflate_new(&infl);
      for (std::size_t i = 0; i < st.wires.size(); ++i) {
        if (st.table_sizes[i]) nghttp2_hd_inflate_change_table_size(infl, *st.table_sizes[i]);
        auto in = reinterpret_cast<const uint8_t*>(st.wires[i].data());
        std::size_t left = st.wires[i].size();
        for (;;) {
          nghttp2_nv nv;
          int flags = 0;
          ssize_t rv = nghttp2_hd_inflate_hd2(infl, &nv, &flags, in, left, 1);
          if (rv < 0) std::abort();
          in += rv;
          left -= static_cast<std::size_t>(rv);
          if (flags & NGHTTP2_HD_INFLATE_EMIT) fields += nv.valuelen;
          if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(infl);
            break;
          }
          if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) break;
        }
      }
      nghttp2_hd_inflate_del(infl);
    }
  }
  benchmark::DoNotOptimize(fields);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_wire_bytes));
}

void BM_EncodeCorvale(benchmark::State& state) {
  std::size_t out_bytes = 0;
  corvale::BytesMut out;
  for (auto _ : state) {
    for (const auto& story : g_raw) {
      HpackEncoder e;
      for (const RawCase& c : story) {
        out.clear();
        e.encode_block(c.pseudo, c.fields, out);
        out_bytes += out.size();
      }
    }
  }
  benchmark::DoNotOptimize(out_bytes);
}

void BM_EncodeNghttp2(benchmark::State& state) {
  std::size_t out_bytes = 0;
  std::vector<uint8_t> out(1 << 20);
  for (auto _ : state) {
    for (const auto& story : g_raw) {
      nghttp2_hd_deflater* defl;
      nghttp2_hd_deflate_new(&defl, 4096);
      for (const RawCase& c : story) {
        ssize_t n = nghttp2_hd_deflate_hd(defl, out.data(), out.size(), const_cast<nghttp2_nv*>(c.nv.data()),
                                          c.nv.size());
        if (n < 0) std::abort();
        out_bytes += static_cast<std::size_t>(n);
      }
      nghttp2_hd_deflate_del(defl);
    }
  }
  benchmark::DoNotOptimize(out_bytes);
}

// Repetitions, and the fastest of them in the ratios: the machine is shared, and a slow repetition
// says more about the neighbours than about the code.
BENCHMARK(BM_DecodeCorvale)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_DecodeNghttp2)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_EncodeCorvale)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_EncodeNghttp2)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Keeps each benchmark's fastest repetition (CPU time per iteration) for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto [it, fresh] = times.emplace(r.run_name.function_name, r.GetAdjustedCPUTime());
      if (!fresh && r.GetAdjustedCPUTime() < it->second) it->second = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  load();
  if (g_wire.empty() || g_raw.empty()) {
    // Every benchmark here reads the stories: skipped, and the other benchmarks still run.
    const char* dir = g_wire.empty() ? hpack_story::kEncoderDirs[0] : "raw-data";
    std::printf("skipped: %s\n", hpack_story::missing_message(dir).c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* ours, const char* theirs) {
    auto a = rep.times.find(ours), b = rep.times.find(theirs);
    return (a == rep.times.end() || b == rep.times.end() || a->second == 0) ? 0.0 : b->second / a->second;
  };
  std::printf("hpack decode ratio (nghttp2 time / corvale time): %.2f\n",
              ratio("BM_DecodeCorvale", "BM_DecodeNghttp2"));
  std::printf("hpack encode ratio (nghttp2 time / corvale time): %.2f\n",
              ratio("BM_EncodeCorvale", "BM_EncodeNghttp2"));
  return 0;
}
