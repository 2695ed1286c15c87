// The hpack-test-case stories for the HPACK tests and benchmark: a minimal JSON reader and the
// story loader. Test and benchmark code only.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/http1/headers.h"
#include "engine/http2/hpack_table.h"

namespace hpack_story {

// ---- minimal JSON --------------------------------------------------------------------------------

struct Json;
// One member of a JSON object. A struct of its own (not std::pair) so that Json may hold a
// vector of members while Json itself is still incomplete.
struct JsonMember {
  // The key as the document gives it, with its escapes already resolved by string().
  std::string first;
  std::vector<Json> value_;  // exactly one element
  // Relies on value() pushing the element right after it adds the member; front() on an empty
  // vector is undefined.
  const Json& second_ref() const { return value_.front(); }
};

// A parsed value. `type` tells which of the other fields carries it, and the rest keep their
// defaults. Code that skips the type check therefore reads an empty string, an empty list or 0
// from a value of another type.
struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> arr;
  std::vector<JsonMember> obj;  // in document order

  // Scans in document order, so the first of two equal keys wins. A value that is not an object
  // has no members and gives nullptr. The result points into this Json and lasts only as long as
  // it.
  const Json* get(const std::string& key) const {
    for (const auto& kv : obj)
      if (kv.first == key) return &kv.second_ref();
    return nullptr;
  }
};

// A recursive-descent reader with one cursor, i_, which every helper advances. A helper that fails
// may leave the cursor in the middle of a token, so a false result has to end the whole parse. One
// reader serves one parse() call.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}

  // The document's value, or none when the text is not JSON.
  std::optional<Json> parse() {
    Json v;
    if (!value(v)) return std::nullopt;
    ws();
    // Text left over after the value, as in `{} x`, makes the whole document invalid.
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  // compare() clips at the end of the text, so a short tail just differs. The cursor moves only on
  // a match, which lets value() try one word after another from the same place.
  bool lit(const char* w) {
    std::size_t n = std::char_traits<char>::length(w);
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  // Appends one code point in one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 gives C3
  // and 0x80 | 0x29 gives A9.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }
  // Appends to `out` without clearing it, so callers pass a fresh string. Bytes other than quote
  // and backslash are copied unchanged, which carries UTF-8 through as it is. Text that ends
  // before the closing quote fails.
  bool string(std::string& out) {
    if (s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          // Characters above U+FFFF come as two escapes, each holding ten bits. For D83D DE00 the
          // sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(i_, 2, "\\u") == 0) {
            i_ += 2;
            uint32_t lo;
            if (!hex4(lo)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Fills `v`, which must be newly made because members and elements are appended to it. Skips
  // white space before the value but not after it; the caller does that before it looks for a
  // comma, a bracket or the end.
  bool value(Json& v) {
    ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      v.type = Json::Type::Object;
      ++i_;
      ws();
      // The empty object is settled here because the loop demands a member on each pass. That is
      // also why a comma before the closing brace fails.
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
      for (;;) {
        ws();
        std::string key;
        if (i_ >= s_.size() || !string(key)) return false;
        ws();
        if (i_ >= s_.size() || s_[i_++] != ':') return false;
        Json item;
        if (!value(item)) return false;
        v.obj.push_back(JsonMember{std::move(key), {}});
        v.obj.back().value_.push_back(std::move(item));
        ws();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') { ++i_; continue; }
        if (s_[i_] == '}') return ++i_, true;
        return false;
      }
    }
    if (c == '[') {
      v.type = Json::Type::Array;
      ++i_;
      ws();
      // As with objects, only an array that is empty from the start may close without an element.
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
      for (;;) {
        Json item;
        if (!value(item)) return false;
        v.arr.push_back(std::move(item));
        ws();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') { ++i_; continue; }
        if (s_[i_] == ']') return ++i_, true;
        return false;
      }
    }
    if (c == '"') {
      v.type = Json::Type::String;
      return string(v.str);
    }
    if (lit("true")) { v.type = Json::Type::Bool; v.b = true; return true; }
    if (lit("false")) { v.type = Json::Type::Bool; return true; }
    if (lit("null")) return true;
    // Nothing but a number is left to try. The run of number characters is cut out for strtod, and
    // an empty run means there is no value here.
    std::size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                              s_[i_] == '+' || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
      ++i_;
    if (start == i_) return false;
    v.type = Json::Type::Number;
    v.num = std::strtod(s_.substr(start, i_ - start).c_str(), nullptr);
    return true;
  }

  // A reference, not a copy: the text has to outlive the reader.
  const std::string& s_;
  std::size_t i_ = 0;
};

// ---- stories -------------------------------------------------------------------------------------

struct Case {
  // Unset when the story gives no size; the decoder then keeps the limit it has.
  std::optional<uint64_t> header_table_size;
  std::string wire;  // the encoded block (empty for raw data)
  // In document order with repeated names kept, so the list can be compared directly with decoder
  // output.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The cases form a sequence: the tests run them through one decoder, whose dynamic table carries
// over from each block to the next.
struct Story {
  std::string name;  // "<dir>/story_NN.json"
  std::vector<Case> cases;
};

// Directory names below story_root(), which also serve as the parameters of the decoding tests.
inline const char* kEncoderDirs[] = {"go-hpack", "nghttp2", "nghttp2-change-table-size", "python-hpack"};

// The shared test data sits beside the repository (../shared/testdata); CORVALE_TESTDATA names
// another place.
inline std::string story_root() {
  // A variable that is set but empty counts as unset and leaves the built-in directory in force.
  const char* dir = std::getenv("CORVALE_TESTDATA");
  return std::string(dir && *dir ? dir : CORVALE_TESTDATA_DIR) + "/hpack-test-case";
}

// What the tests and the benchmarks say when the stories of `dir` are not there.
inline std::string missing_message(const std::string& dir) {
  return "shared test data not found: no stories in " + story_root() + "/" + dir +
         " (set CORVALE_TESTDATA to the directory that holds hpack-test-case)";
}

// Strict: an odd length or a character that is no hex digit fails, spaces included. After a bad
// digit `out` holds the bytes decoded before it. For `82` the byte is 8 * 16 + 2 = 130.
inline bool unhex(const std::string& hex, std::string& out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// One bad case rejects the whole story, so a returned story never lacks a block that later blocks
// build on.
inline std::optional<Story> load_story(const std::string& dir, const std::string& file) {
  std::ifstream in(story_root() + "/" + dir + "/" + file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // An empty file gives an empty text, which parse() refuses like any other text without a value.
  std::optional<Json> doc = JsonReader(text).parse();
  if (!doc) return std::nullopt;
  const Json* cases = doc->get("cases");
  if (!cases || cases->type != Json::Type::Array) return std::nullopt;
  Story st;
  st.name = dir + "/" + file;
  for (const Json& c : cases->arr) {
    Case k;
    if (const Json* t = c.get("header_table_size")) k.header_table_size = static_cast<uint64_t>(t->num);
    // A case without this member keeps an empty `wire`, which is how the raw data looks.
    if (const Json* w = c.get("wire"))
      if (!unhex(w->str, k.wire)) return std::nullopt;
    const Json* hs = c.get("headers");
    if (!hs) return std::nullopt;
    // Flattens the list of small objects into pairs: {"a":"1"}, {"b":"2"} becomes (a,1), (b,2).
    for (const Json& h : hs->arr)
      for (const auto& kv : h.obj) k.headers.emplace_back(kv.first, kv.second_ref().str);
    st.cases.push_back(std::move(k));
  }
  return st;
}

// Every story of one directory, in file-name order; empty when the directory is missing.
inline std::vector<Story> load_dir(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir((story_root() + "/" + dir).c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The length test comes first because n.size() - 5 would wrap around for a shorter name.
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) files.push_back(n);
    }
    closedir(d);
  }
  // readdir() promises no order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  std::vector<Story> out;
  // A file that load_story() refuses is left out, so the result is also empty when no file loads.
  for (const auto& f : files)
    if (auto s = load_story(dir, f)) out.push_back(std::move(*s));
  return out;
}

// A header list split for the encoder: pseudo-headers by kind, regular fields in map order.
inline bool to_block(const std::vector<std::pair<std::string, std::string>>& headers,
                     corvale::h2::hpack::PseudoHeaders& pseudo, corvale::http::HeaderFields& fields) {
  using namespace corvale::h2::hpack;
  // Stops at the first name or value that is refused; `pseudo` and `fields` then hold what came
  // before it.
  for (const auto& [n, v] : headers) {
    if (!n.empty() && n[0] == ':') {
      std::optional<HeaderKind> k = pseudo_kind(n);
      if (!k) return false;
      // The status is kept as a number, unlike the other kinds, which store() takes with their
      // text.
      if (*k == HeaderKind::Status) {
        pseudo.status = static_cast<uint16_t>(std::atoi(v.c_str()));
      } else {
        pseudo.store(HpackHeader::pseudo(*k, corvale::Bytes::copy_from(v)));
      }
      continue;
    }
    auto name = corvale::http::FieldName::parse(n);
    auto value = corvale::http::FieldValue::parse(v);
    if (!name || !value || !fields.append(std::move(*name), std::move(*value))) return false;
  }
  return true;
}

// Values per name (pseudo-headers under their own names), each name's values in order: the
// shape in which a header block groups repeated names.
using Grouped = std::map<std::string, std::vector<std::string>>;

// Lets two lists compare equal when only the order between different names differs. The list a:1,
// b:2, a:3 becomes a:[1,3], b:[2], so order within a name still counts.
inline Grouped group(const std::vector<std::pair<std::string, std::string>>& headers) {
  Grouped g;
  for (const auto& [n, v] : headers) g[n].push_back(v);
  return g;
}

}  // namespace hpack_story
