// HTTP/2 frame decoding against nghttp2, side by side in one run (bench/peer_ratio.h): the
// server side of one
// connection receiving 100 realistic batches, each a browser-like request HEADERS, DATA of 1 KiB
// and of 16 KiB (ending the stream), a connection WINDOW_UPDATE and a PING.
//
// Ours: a Codec turns each batch into events (header fields into a header map, DATA payloads as
// slices of the receive buffer). nghttp2: a server session reads the same bytes with
// nghttp2_session_mem_recv and callbacks that do no work; its automatic WINDOW_UPDATE and PING
// acknowledgements are off and its connection window is opened wide, so that it only reads.
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "engine/http2/frame_decoder.h"
#include "engine/http2/frame_encoder.h"
#include "engine/http2/outbound_heads.h"

namespace {

using namespace corvale::h2;

constexpr int kBatches = 100;

std::string g_start;  // the client preface and SETTINGS
std::vector<std::string> g_batches;
std::size_t g_bytes = 0;

corvale::http::HeaderFields browser_fields() {
  const std::pair<const char*, const char*> f[] = {
      {"sec-ch-ua",
       "\"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\""},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", "\"Linux\""},
      {"upgrade-insecure-requests", "1"},
      {"user-agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
       "Safari/537.36"},
      {"accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;"
       "q=0.8,application/signed-exchange;v=b3;q=0.7"},
      {"content-type", "application/x-www-form-urlencoded"},
      {"sec-fetch-site", "same-origin"},
      {"sec-fetch-mode", "navigate"},
      {"sec-fetch-user", "?1"},
      {"sec-fetch-dest", "document"},
      {"referer", "https://www.example.com/account/settings"},
      {"accept-encoding", "gzip, deflate, br, zstd"},
      {"accept-language", "en-US,en;q=0.9,de;q=0.8"},
      {"cookie", "session=8f2c1d9e4b7a6350; theme=dark; _ga=GA1.2.1234567890.1700000000"},
      {"priority", "u=0, i"},
  };
  corvale::http::HeaderFields out;
  for (const auto& [n, v] : f)
    (void)out.append(*corvale::http::FieldName::parse(n),
                     corvale::http::FieldValue(corvale::Bytes::copy_from(v)));
  return out;
}

void load() {
  corvale::BytesMut b;
  b.append(kClientPreface);
  Settings s;
  s.max_concurrent_streams = 1000;
  s.initial_window_size = 1 << 20;
  encode_settings_frame(s, b);
  g_start.assign(b.view());

  hpack::HpackEncoder enc;
  const std::string kib(1024, 'a'), kib16(16384, 'b');
  for (int i = 0; i < kBatches; ++i) {
    const uint32_t sid = 2 * i + 1;
    corvale::BytesMut out;
    HeadersFrame f;
    const std::string target =
        "https://www.example.com/account/settings?tab=" + std::to_string(i % 7);
    if (build_request_headers(sid, "POST", target, browser_fields(), 0, {}, {}, &f)) std::abort();
    encode_header_block_frames(std::move(f), enc, kDefaultMaxFrameSize, out);
    (void)encode_data_frame(kDefaultMaxFrameSize, sid, kib, 0, out);
    (void)encode_data_frame(kDefaultMaxFrameSize, sid, kib16, kFlagEndStream, out);
    (void)encode_window_update_frame(0, 65536, out);
    (void)encode_ping_frame("01234567", false, out);
    g_batches.emplace_back(out.view());
    g_bytes += out.size();
  }
}

std::size_t g_sink = 0;

// One connection's worth of batches through a Codec.
void decode_corvale(corvale::Vec<FrameEvent>& out) {
  Codec c(true);
  if (c.decode_frames(g_start, out)) std::abort();
  out.clear();
  for (const std::string& batch : g_batches) {
    if (c.decode_frames(batch, out)) std::abort();
    g_sink += out.size();
    out.clear();
  }
}

int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*,
              size_t, uint8_t, void*) {
  return 0;
}
int on_data(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*) { return 0; }
int on_frame(nghttp2_session*, const nghttp2_frame*, void*) { return 0; }

// The same bytes through an nghttp2 server session.
void decode_nghttp2(nghttp2_session_callbacks* cb, nghttp2_option* opt) {
  nghttp2_session* s;
  nghttp2_session_server_new2(&s, cb, nullptr, opt);
  nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, 0x7FFFFFFF);
  auto feed = [&](const std::string& bytes) {
    ssize_t n =
        nghttp2_session_mem_recv(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (n != static_cast<ssize_t>(bytes.size())) std::abort();
    g_sink += static_cast<std::size_t>(n);
  };
  feed(g_start);
  for (const std::string& batch : g_batches) feed(batch);
  nghttp2_session_del(s);
}

}  // namespace

int main() {
  load();
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_auto_ping_ack(opt, 1);

  corvale::Vec<FrameEvent> out;
  std::printf("ratios: nghttp2 time / corvale time, median of alternating rounds\n");
  bench::row(
      "h2 frames decode, 100 request batches (HEADERS, DATA 1K+16K, WU, PING)", "nghttp2",
      [&] { decode_corvale(out); }, [&] { decode_nghttp2(cb, opt); });

  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  return g_sink == 0;
}
