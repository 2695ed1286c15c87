// HTTP/1 body decoding cost.
//
// The per-byte runs feed a chunked body one byte per call and decode after each, at 16, 64 and
// 256 KiB: the time per byte must stay flat (the complexity fit reports O(N)). The reference run
// does the least any decoder must do per byte in the same loop (append it to a buffer and take
// it out again); the ratio of the two is the decoder's own per-byte overhead. The whole-body runs
// show throughput when bytes arrive in large reads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/base/bytes.h"
#include "engine/http1/decode.h"

namespace {

using corvale::BytesMut;
using corvale::h1::BodyDecoder;
using corvale::h1::DecodeStatus;

// A chunked body of `size` data bytes in chunks of `chunk` bytes, with one trailer field.
std::string chunked_wire(std::size_t size, std::size_t chunk) {
  std::string wire;
  std::size_t left = size;
  while (left) {
    std::size_t n = left < chunk ? left : chunk;
    char head[24];
    std::snprintf(head, sizeof head, "%zx\r\n", n);
    wire += head;
    wire.append(n, 'd');
    wire += "\r\n";
    left -= n;
  }
  wire += "0\r\nx-checksum: 1234\r\n\r\n";
  return wire;
}

// Decodes everything buffered; returns the data bytes handed out.
std::size_t drain(BodyDecoder& d) {
  std::size_t got = 0;
  for (;;) {
    auto r = d.decode();
    if (r.status != DecodeStatus::Data) {
      if (r.status == DecodeStatus::Failed) std::abort();
      return got;
    }
    got += r.data.size();
  }
}

void BM_ChunkedPerByte(benchmark::State& state) {
  const std::string wire = chunked_wire(static_cast<std::size_t>(state.range(0)), 4096);
  for (auto _ : state) {
    BodyDecoder d = BodyDecoder::chunked();
    std::size_t got = 0;
    for (char c : wire) {
      d.feed(&c, 1);
      got += drain(d);
    }
    if (!d.is_complete()) std::abort();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.SetComplexityN(static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ChunkedPerByte)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Complexity();

// The reference: per byte, one append to a growable buffer and one split off it.
void BM_ReferencePerByte(benchmark::State& state) {
  const std::string wire = chunked_wire(static_cast<std::size_t>(state.range(0)), 4096);
  for (auto _ : state) {
    BytesMut buf;
    std::size_t got = 0;
    for (char c : wire) {
      buf.append(&c, 1);
      got += buf.split().freeze().size();
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.SetComplexityN(static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ReferencePerByte)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Complexity();

void BM_ChunkedWhole(benchmark::State& state) {
  const std::string wire = chunked_wire(256 << 10, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    BodyDecoder d = BodyDecoder::chunked();
    d.feed(wire);
    std::size_t got = drain(d);
    if (!d.is_complete()) std::abort();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ChunkedWhole)->Arg(16)->Arg(1024)->Arg(16 << 10);

void BM_LengthWhole(benchmark::State& state) {
  const std::string wire(256 << 10, 'd');
  for (auto _ : state) {
    BodyDecoder d = BodyDecoder::length(wire.size());
    d.feed(wire);
    std::size_t got = drain(d);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_LengthWhole);

}  // namespace

BENCHMARK_MAIN();
