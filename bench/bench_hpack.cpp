// HPACK against nghttp2, side by side in one run (bench/peer_ratio.h): decoding the
// hpack-test-case stories of each of the four encoder directories, and encoding the raw-data
// stories.
//
// Decoding on our side is the full inbound path: every block is decoded into a header block with
// admission (fields filed into the header map). nghttp2's inflater emits each field once.
// Encoding: our encoder with its indexing policy (every string Huffman-coded) against nghttp2's
// deflater with its own, each with a 4096-byte table. Each story starts with a fresh decoder or
// encoder on both sides.
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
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

std::vector<WireStory> load_wire(const char* dir) {
  std::vector<WireStory> out;
  for (const hpack_story::Story& st : hpack_story::load_dir(dir)) {
    WireStory w;
    for (const auto& c : st.cases) {
      w.table_sizes.push_back(c.header_table_size);
      w.wires.push_back(c.wire);
      w.total += c.wire.size();
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::vector<RawCase>> load_raw() {
  std::vector<std::vector<RawCase>> out;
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
        r.nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                        n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    out.push_back(std::move(cases));
  }
  return out;
}

std::size_t g_sink = 0;

void decode_corvale(const std::vector<WireStory>& stories) {
  std::size_t fields = 0;
  for (const WireStory& st : stories) {
    // As the frame decoder does: one receive buffer, each block split off it without a copy.
    corvale::BytesMut received(st.total);
    for (const std::string& w : st.wires) received.append(w);
    HpackDecoder d;
    for (std::size_t i = 0; i < st.wires.size(); ++i) {
      if (st.table_sizes[i]) d.set_max_size_update(*st.table_sizes[i]);
      HeaderBlock b;
      corvale::BytesMut buf = received.split_to(st.wires[i].size());
      // Some stories carry connection-specific fields: such a block is malformed, and decoded
      // to its end all the same.
      DecodeResult r = d.decode_header_block(b, buf, 16777216);
      if (r != DecodeResult::Ok && r != DecodeResult::MalformedMessage) std::abort();
      fields += b.fields.size();
    }
  }
  g_sink += fields;
}

void decode_nghttp2(const std::vector<WireStory>& stories) {
  std::size_t fields = 0;
  for (const WireStory& st : stories) {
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
  g_sink += fields;
}

void encode_corvale(const std::vector<std::vector<RawCase>>& stories, corvale::BytesMut& out) {
  std::size_t out_bytes = 0;
  for (const auto& story : stories) {
    HpackEncoder e;
    for (const RawCase& c : story) {
      out.clear();
      e.encode_block(c.pseudo, c.fields, out);
      out_bytes += out.size();
    }
  }
  g_sink += out_bytes;
}

void encode_nghttp2(const std::vector<std::vector<RawCase>>& stories, std::vector<uint8_t>& out) {
  std::size_t out_bytes = 0;
  for (const auto& story : stories) {
    nghttp2_hd_deflater* defl;
    nghttp2_hd_deflate_new(&defl, 4096);
    for (const RawCase& c : story) {
      ssize_t n = nghttp2_hd_deflate_hd(defl, out.data(), out.size(),
                                        const_cast<nghttp2_nv*>(c.nv.data()), c.nv.size());
      if (n < 0) std::abort();
      out_bytes += static_cast<std::size_t>(n);
    }
    nghttp2_hd_deflate_del(defl);
  }
  g_sink += out_bytes;
}

}  // namespace

int main() {
  std::vector<std::vector<WireStory>> dirs;
  std::vector<WireStory> all;
  for (const char* dir : hpack_story::kEncoderDirs) {
    dirs.push_back(load_wire(dir));
    all.insert(all.end(), dirs.back().begin(), dirs.back().end());
  }
  std::vector<std::vector<RawCase>> raw = load_raw();
  if (all.empty() || raw.empty()) {
    // Every benchmark here reads the stories: skipped, and the other benchmarks still run.
    const char* dir = all.empty() ? hpack_story::kEncoderDirs[0] : "raw-data";
    std::printf("skipped: %s\n", hpack_story::missing_message(dir).c_str());
    return 0;
  }

  std::printf("ratios: nghttp2 time / corvale time, median of alternating rounds\n");
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const auto& st = dirs[i];
    std::string label = std::string("hpack decode, ") + hpack_story::kEncoderDirs[i] + " stories";
    bench::row(label.c_str(), "nghttp2",
                       [&] { decode_corvale(st); }, [&] { decode_nghttp2(st); });
  }
  bench::row("hpack decode, all four encoders' stories", "nghttp2",
                     [&] { decode_corvale(all); }, [&] { decode_nghttp2(all); });

  corvale::BytesMut ours_out;
  std::vector<uint8_t> theirs_out(1 << 20);
  bench::row("hpack encode, raw-data stories", "nghttp2",
                     [&] { encode_corvale(raw, ours_out); },
                                    [&] { encode_nghttp2(raw, theirs_out); });
  return g_sink == 0;
}
