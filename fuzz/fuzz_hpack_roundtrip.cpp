// Header blocks built from the input are encoded and decoded again: the decoder must give back
// exactly the fields in the encoder's order, and both tables must stay in step, through
// table-size changes.
//
// Input: a sequence of commands. Each block starts with a byte: bits 0-3 the number of regular
// fields, bit 4 a response (status) instead of a request, bit 5 a table-size change (2 bytes
// follow), bit 6 the :authority present. Each field is [name byte][value length][value bytes];
// the name byte picks one of a few names (some standard, some not) and its top bit makes the
// value sensitive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/invariant.h"
#include "engine/http2/hpack_decoder.h"
#include "engine/http2/hpack_encoder.h"

namespace {

using namespace corvale::h2::hpack;

const char* const kNames[] = {"accept", "user-agent", "cookie", "set-cookie", "x-a", "x-b", "x-c",
                              "content-type", "authorization", "location", "x-long-name-for-fuzzing",
                              "accept-encoding", "etag", "date", "x-d", "via"};

// Maps arbitrary bytes onto valid field-value bytes (TAB and 0x20..0xFF except 0x7F).
char value_byte(uint8_t b) {
  if (b == 0x7F) return '~';
  if (b < 0x20) return b % 3 == 0 ? '\t' : static_cast<char>(0x20 + b);
  return static_cast<char>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HpackEncoder enc;
  HpackDecoder dec;
  std::size_t i = 0;
  auto byte = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  for (int blocks = 0; i < size && blocks < 64; ++blocks) {
    uint8_t cmd = byte();
    if (cmd & 0x20) {
      uint64_t s = (static_cast<uint64_t>(byte()) << 8 | byte()) % 16385;
      dec.set_max_size_update(s);
      enc.update_max_size(s);
    }
    PseudoHeaders pseudo;
    std::vector<std::pair<std::string, std::string>> want;
    if (cmd & 0x10) {
      pseudo.status = static_cast<uint16_t>(100 + (static_cast<unsigned>(byte()) * 7) % 900);
    } else {
      static const char* methods[] = {"GET", "POST", "PUT", "get"};
      static const char* paths[] = {"/", "/index.html", "/a/b?c=d", ""};
      pseudo.method.emplace(*corvale::vocab::Method::parse(methods[cmd & 3]));
      pseudo.scheme = corvale::Bytes::from_static((cmd & 4) ? "https" : "http");
      if (cmd & 0x40) pseudo.authority = corvale::Bytes::from_static("example.com");
      pseudo.path = corvale::Bytes::from_static(paths[((cmd >> 3) & 1) | ((cmd >> 6) & 2)]);
    }
    auto put = [&](const char* n, const std::optional<corvale::Bytes>& v) {
      if (v) want.emplace_back(n, std::string(v->view()));
    };
    if (pseudo.method) want.emplace_back(":method", std::string(pseudo.method->text()));
    put(":scheme", pseudo.scheme);
    put(":authority", pseudo.authority);
    put(":path", pseudo.path);
    if (pseudo.status) want.emplace_back(":status", std::to_string(*pseudo.status));

    corvale::http::HeaderFields fields;
    for (unsigned n = cmd & 0x0F; n > 0 && i < size; --n) {
      uint8_t nb = byte();
      std::size_t len = byte();
      if (nb & 0x40) len *= 17;  // now and then a value too large to index
      std::string v;
      for (std::size_t k = 0; k < len; ++k) v += value_byte(byte());
      auto name = corvale::http::FieldName::parse(kNames[nb & 0x0F]);
      CV_ASSERT(name.has_value(), "fuzz names are valid");
      CV_ASSERT(fields.append(*name, corvale::http::FieldValue(corvale::Bytes::copy_from(v), (nb & 0x80) != 0)),
                "small maps have room");
    }
    fields.for_each([&](const corvale::http::FieldName& n, const corvale::http::FieldValue& v) {
      want.emplace_back(std::string(n.view()), std::string(v.view()));
    });

    corvale::BytesMut out;
    enc.encode_block(pseudo, fields, out);
    HeaderBlock hb;
    std::vector<std::pair<std::string, std::string>> got;
    DecodeResult r = dec.decode_fields(
        hb, out,
        [](void* ctx, HpackHeader&& h) {
          auto* g = static_cast<std::vector<std::pair<std::string, std::string>>*>(ctx);
          g->emplace_back(std::string(h.name_view()),
                          h.kind == HeaderKind::Status ? std::to_string(h.status) : std::string(h.value.view()));
        },
        &got);
    CV_ASSERT(r == DecodeResult::Ok, "our own blocks decode");
    CV_ASSERT(out.empty(), "the whole block is consumed");
    CV_ASSERT(got == want, "decoding gives back the encoded fields");
    CV_ASSERT(dec.table().size() == enc.table().size() && dec.table().len() == enc.table().len(),
              "encoder and decoder tables stay in step");
    for (std::size_t k = 0; k < enc.table().len(); ++k)
      CV_ASSERT(enc.table().entry(k)->same_field(*dec.table().get(k)), "same table entries");
  }
  return 0;
}
