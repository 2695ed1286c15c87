// Request-head parsing in the engine against llhttp, side by side in one run (bench/peer_ratio.h),
// on the same heads (bench/data).
//
// Our side is parse_request on a codec that serves request after request, as a server
// connection uses it: the head is tokenized, split off the read buffer, the request-target
// parsed, and the framing facts decided from the header lines, which the head keeps as
// offsets; that is all `receive_request_head` does before a caller reads the headers. A second
// row also files the lines into a header map (names lower-cased, standard names recognised, the
// index built), the work the first lookup in `headers` adds (reading all its items does not file
// the lines). llhttp's side is a parser reset per request whose callbacks record the
// method, the target and every header name and value as slices, the least a caller needs to do
// anything with a head; its framing facts (content length, chunked, upgrade, keep-alive) are read
// after the head.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/peer_ratio.h"
#include "engine/http1/codec.h"
#include "engine/http1/role.h"

#ifdef CORVALE_HAVE_LLHTTP
#include <llhttp.h>
#endif

namespace {

using namespace corvale::h1;

std::size_t g_sink = 0;

void parse_corvale(Codec& codec, const std::string& head, bool with_map) {
  HeadOutcome<RequestHead> o = parse_request(codec, head);
  if (!o.complete()) std::abort();
  g_sink += o.head.lines.size() + o.head.keep_alive + o.head.content_length;
  if (with_map) g_sink += o.head.fields().name_count();
}

#ifdef CORVALE_HAVE_LLHTTP
struct Span {
  const char* p;
  std::size_t n;
};

struct LlRecord {
  Span method{}, target{};
  Span names[100], values[100];
  std::size_t fields = 0;
  bool done = false;
};

LlRecord& rec_of(llhttp_t* p) { return *static_cast<LlRecord*>(p->data); }

int on_method(llhttp_t* p, const char* at, std::size_t n) {
  rec_of(p).method = Span{at, n};
  return 0;
}
int on_url(llhttp_t* p, const char* at, std::size_t n) {
  rec_of(p).target = Span{at, n};
  return 0;
}
int on_field(llhttp_t* p, const char* at, std::size_t n) {
  LlRecord& r = rec_of(p);
  if (r.fields == 100) return -1;
  r.names[r.fields] = Span{at, n};
  return 0;
}
int on_value(llhttp_t* p, const char* at, std::size_t n) {
  LlRecord& r = rec_of(p);
  r.values[r.fields++] = Span{at, n};
  return 0;
}
int on_headers_complete(llhttp_t* p) {
  rec_of(p).done = true;
  return 0;
}

struct Llhttp {
  llhttp_settings_t settings;
  llhttp_t parser;
  LlRecord rec;

  Llhttp() {
    llhttp_settings_init(&settings);
    settings.on_method = on_method;
    settings.on_url = on_url;
    settings.on_header_field = on_field;
    settings.on_header_value = on_value;
    settings.on_headers_complete = on_headers_complete;
  }
  void parse(const std::string& head) {
    llhttp_init(&parser, HTTP_REQUEST, &settings);
    parser.data = &rec;
    rec.fields = 0;
    rec.done = false;
    if (llhttp_execute(&parser, head.data(), head.size()) != HPE_OK || !rec.done) std::abort();
    g_sink += rec.fields + static_cast<std::size_t>(llhttp_should_keep_alive(&parser)) +
              parser.content_length + (parser.flags & F_CHUNKED) + parser.upgrade;
  }
};
#endif

std::size_t header_lines(const std::string& head) {
  std::size_t n = 0;
  for (std::size_t i = head.find("\r\n"); i != std::string::npos; i = head.find("\r\n", i + 2)) ++n;
  return n - 2;  // the request line and the empty line
}

}  // namespace

int main() {
#ifndef CORVALE_HAVE_LLHTTP
  std::printf("request head parse vs llhttp: skipped, llhttp not found (tools/llhttp.sh)\n");
  return 0;
#else
  std::printf("ratios: llhttp time / corvale time, median of alternating rounds\n");
  Codec codec{CodecConfig{}};
  Llhttp ll;
  for (const char* file : {"small_get.http", "browser_get.http", "large_50.http"}) {
    const std::string head = bench::data_file(file);
    for (bool with_map : {false, true}) {
      char label[160];
      std::snprintf(label, sizeof label, "request head parse%s, %s (%zu bytes, %zu headers)",
                    with_map ? " + header map" : "", file, head.size(), header_lines(head));
      bench::row(label, "llhttp", [&] { parse_corvale(codec, head, with_map); },
                 [&] { ll.parse(head); });
    }
  }
  return g_sink == 0;
#endif
}
