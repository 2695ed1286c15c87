// Helpers shared by the HPACK tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/http2/hpack_decoder.h"
#include "engine/http2/hpack_table.h"

namespace hpack_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline std::string unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // spaces allowed
    if (hi < 0) hi = v;
    else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A raw (not Huffman-coded) string literal.
inline std::string str(std::string_view s) {
  std::string out;
  if (s.size() < 127) {
    out += static_cast<char>(s.size());
  } else {
    out += static_cast<char>(0x7F);
    std::size_t v = s.size() - 127;
    while (v >= 128) {
      out += static_cast<char>(0x80 | (v & 0x7F));
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  out += s;
  return out;
}
// Literal with a literal name: `first` is 0x40 (incremental indexing), 0x00 or 0x10.
inline std::string lit(unsigned char first, std::string_view name, std::string_view value) {
  return std::string(1, static_cast<char>(first)) + str(name) + str(value);
}
// Literal with an indexed name below the prefix limit.
inline std::string lit_idx(unsigned char first_with_index, std::string_view value) {
  return std::string(1, static_cast<char>(first_with_index)) + str(value);
}

inline corvale::BytesMut buf_of(std::string_view bytes) {
  corvale::BytesMut b;
  b.append(bytes);
  return b;
}

inline std::pair<std::string, std::string> text_of(const corvale::h2::hpack::HpackHeader& h) {
  std::string v = h.kind == corvale::h2::hpack::HeaderKind::Status ? std::to_string(h.status)
                                                                   : std::string(h.value.view());
  return {std::string(h.name_view()), v};
}

// Decodes one whole block without admission; `fields` gets every field in order.
inline corvale::h2::hpack::DecodeResult decode_raw(corvale::h2::hpack::HpackDecoder& d,
                                                   std::string_view block, Fields* fields) {
  corvale::h2::hpack::HeaderBlock hb;
  corvale::BytesMut b = buf_of(block);
  return d.decode_fields(
      hb, b,
      [](void* ctx, corvale::h2::hpack::HpackHeader&& h) {
        static_cast<Fields*>(ctx)->push_back(text_of(h));
      },
      fields);
}

// The stored content of a block as (name, value) pairs: pseudo-headers first in a fixed order,
// then the regular fields in map order.
inline Fields stored(const corvale::h2::hpack::HeaderBlock& b) {
  Fields out;
  const auto& p = b.pseudo;
  auto put = [&](const char* n, const std::optional<corvale::Bytes>& v) {
    if (v) out.emplace_back(n, std::string(v->view()));
  };
  if (p.method) out.emplace_back(":method", std::string(p.method->text()));
  put(":scheme", p.scheme);
  put(":authority", p.authority);
  put(":path", p.path);
  put(":protocol", p.protocol);
  if (p.status) out.emplace_back(":status", std::to_string(*p.status));
  b.fields.for_each([&](const corvale::http::FieldName& n, const corvale::http::FieldValue& v) {
    out.emplace_back(std::string(n.view()), std::string(v.view()));
  });
  return out;
}

}  // namespace hpack_test
