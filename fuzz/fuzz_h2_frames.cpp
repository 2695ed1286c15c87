// Arbitrary bytes through the HTTP/2 frame decoder, once in one call and once cut into pieces at
// arbitrary points: nothing may crash, both must give the same events or end in the same error,
// and the HPACK tables must end in the same state.
//
// Input: [config][split seed][bytes...]. config bit 0: expect the client preface; bits 1-2: the
// header-list limit; bit 3: a larger frame-size limit; bit 4: a local table-size limit of 256.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http2/frame_decoder.h"
#include "fuzz/fuzz_check.h"
#include "tests/engine/h2_frame_util.h"

namespace {

using namespace corvale::h2;

struct Run {
  std::string events;  // every event handed out, one per line
  std::string error;   // the error that ended the run, or empty
  std::string table;
  std::size_t buffered = 0;
  bool partial = false;
};

Codec make_codec(uint8_t config) {
  static const uint64_t kLimits[] = {16777216, 0, 100, 4096};
  Codec c((config & 1) != 0);
  c.set_max_header_list_size(kLimits[(config >> 1) & 3]);
  if (config & 8) c.set_max_recv_frame_size(65536);
  if (config & 16) c.set_recv_header_table_size(256);
  return c;
}

Run drive(uint8_t config, std::string_view bytes, const std::vector<std::size_t>& cuts) {
  Codec c = make_codec(config);
  Run r;
  std::size_t at = 0;
  corvale::Vec<FrameEvent> out;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    out.clear();
    std::optional<FrameDecodeError> err = c.decode_frames(bytes.substr(at, end - at), out);
    at = end;
    if (err) {
      FUZZ_CHECK(out.empty());
      r.error = h2_test::describe(*err);
      break;
    }
    for (const FrameEvent& e : out) r.events += h2_test::describe(e) + "\n";
  }
  r.table = h2_test::table_text(c.hpack_decoder());
  r.buffered = c.buffered();
  r.partial = c.has_partial();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t config = data[0];
  uint32_t x = data[1] | 1u;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  // Pieces of 1 to 64 bytes, or a single cut, from the seed.
  std::vector<std::size_t> cuts;
  if (data[1] & 0x80) {
    cuts.push_back(bytes.empty() ? 0 : (x * 2654435761u) % (bytes.size() + 1));
  } else {
    for (std::size_t at = 0;;) {
      x = x * 1103515245u + 12345u;
      at += 1 + (x >> 16) % 64;
      if (at >= bytes.size()) break;
      cuts.push_back(at);
    }
  }

  const Run whole = drive(config, bytes, {});
  const Run split = drive(config, bytes, cuts);
  FUZZ_CHECK(whole.error == split.error);
  FUZZ_CHECK(whole.table == split.table);
  if (whole.error.empty()) {
    FUZZ_CHECK(whole.events == split.events);
    FUZZ_CHECK(whole.buffered == split.buffered && whole.partial == split.partial);
  } else {
    FUZZ_CHECK(whole.events.empty());
  }
  return 0;
}
