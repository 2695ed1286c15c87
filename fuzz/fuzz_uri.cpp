// Fuzzes the URI parser and its component parsers against each other.
//
// Checked for every input: an accepted URI holds only visible ASCII; a scheme always comes with
// an authority; the standard text form parses again to the same parts and renders to itself;
// the component parsers (authority, scheme, path-and-query, the builder) agree with the whole
// parser; the owning variants agree with the view.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include "engine/vocab/uri.h"

using namespace corvale;
using namespace corvale::vocab;

#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "fuzz_uri: check failed: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

namespace {

std::string render(const UriText& t) {
  std::string s(t.size(), '\0');
  CHECK(t.write(s.data()) == s.data() + s.size());
  return s;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() &&
                          part.data() + part.size() <= whole.data() + whole.size());
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// The parts put back together give the authority text.
void check_authority_text(const Authority& a) {
  std::string joined;
  if (a.has_userinfo()) joined.append(a.userinfo()).push_back('@');
  joined.append(a.host());
  if (a.has_port()) joined.append(":").append(a.port_text());
  CHECK(joined == a.text());
  CHECK(a.userinfo().find_first_of("[]") == std::string_view::npos);
}

void check_authority_agrees(const Authority& a, const Uri& u) {
  check_authority_text(a);
  CHECK(a.host() == u.host());
  CHECK(a.has_port() == u.has_port());
  CHECK(a.port_text() == u.port_text());
  CHECK(a.port() == u.port());
}

void check_port(const Uri& u) {
  if (!u.has_port() || u.port_text().empty()) {
    CHECK(!u.port());
    return;
  }
  unsigned long v = 0;
  for (char c : u.port_text()) {
    CHECK(c >= '0' && c <= '9');
    v = v * 10 + static_cast<unsigned long>(c - '0');
    CHECK(v <= 65535);
  }
  CHECK(u.port() && *u.port() == v);
}

// Same parts, allowing for the "/" that the text form supplies for an empty absolute path.
void check_same_parts(const Uri& a, const Uri& b) {
  CHECK(a.form() == b.form());
  CHECK(a.scheme_kind() == b.scheme_kind());
  CHECK(a.scheme() == b.scheme());
  CHECK(a.authority() == b.authority());
  CHECK(a.host() == b.host());
  CHECK(a.port_text() == b.port_text());
  CHECK(a.port() == b.port());
  CHECK(a.path() == b.path() || (a.path().empty() && b.path() == "/" && a.has_scheme()));
  CHECK(a.has_query() == b.has_query());
  CHECK(a.query() == b.query());
}

void check_accepted(std::string_view in, const Uri& u) {
  CHECK(!in.empty() && in.size() <= kMaxUriLen);
  CHECK(visible_ascii(in));
  CHECK(u.source() == in);
  for (std::string_view part : {u.authority(), u.host(), u.port_text(), u.path(), u.query(),
                                u.raw_path_and_query()})
    CHECK(inside(part, in));
  CHECK(u.has_scheme() == (u.form() == UriForm::Absolute));
  if (u.has_scheme()) CHECK(u.has_authority() && !u.scheme().empty());
  if (u.scheme_kind() == SchemeKind::Http) CHECK(u.scheme() == "http");
  if (u.scheme_kind() == SchemeKind::Https) CHECK(u.scheme() == "https");
  if (u.form() == UriForm::Origin) CHECK(in[0] == '/' && !u.has_authority());
  if (u.form() == UriForm::Asterisk) CHECK(in == "*");
  if (u.form() == UriForm::Authority) CHECK(u.authority() == in);
  if (!u.host().empty() && u.host()[0] == '[') CHECK(u.host().back() == ']');
  if (u.has_authority()) CHECK(!u.host().empty());
  check_port(u);

  const std::string text = render(u.text());
  CHECK(visible_ascii(text));
  CHECK(text.find('#') == std::string::npos);
  if (auto one = u.text().contiguous()) CHECK(*one == text);
  const std::string pq = render(u.path_and_query());
  if (u.form() == UriForm::Origin) CHECK(pq == u.raw_path_and_query() && pq == text);

  // The text form is a fixed point: it parses to the same parts and renders to itself.
  if (text.size() <= kMaxUriLen) {
    UriError why{};
    auto again = Uri::parse(text, &why);
    CHECK(again);
    check_same_parts(u, *again);
    CHECK(render(again->text()) == text);
  }

  // The owning variants see the same URI.
  auto owned = OwnedUri::copy(in);
  CHECK(owned);
  CHECK(render((*owned)->text()) == text);
  CHECK(inside((*owned)->path(), owned->bytes().view()));

  // The component parsers accept the components.
  if (u.has_authority()) {
    auto a = Authority::parse(u.authority());
    CHECK(a);
    check_authority_agrees(*a, u);
    check_authority_agrees(u.authority_parts(), u);
  }
  if (u.has_scheme()) {
    auto s = Scheme::parse(in.substr(0, in.find(':')));
    CHECK(s && s->kind == u.scheme_kind() && s->text == u.scheme());
    auto p = PathAndQuery::parse(pq);
    CHECK(p && render(p->text()) == pq);
    auto b = OwnedUri::build(u.scheme(), u.authority(), pq);
    CHECK(b.has_value() == (text.size() <= kMaxUriLen));
    if (b) CHECK(render((*b)->text()) == text);
  }
  if (u.form() == UriForm::Origin) {
    auto p = PathAndQuery::parse(in);
    CHECK(p && p->path == u.path() && p->has_query == u.has_query() && p->query == u.query());
  }
}

// An authority alone is accepted exactly when it is accepted inside an absolute URI.
void check_authority_alone(std::string_view in) {
  UriError why{};
  auto a = Authority::parse(in, &why);
  if (in.empty() || in.size() + 8 > kMaxUriLen || in.find_first_of("/?#") != std::string_view::npos)
    return;
  std::string wrapped = "http://" + std::string(in) + "/";
  UriError why2{};
  auto u = Uri::parse(wrapped, &why2);
  CHECK(a.has_value() == u.has_value());
  if (a) {
    check_authority_agrees(*a, *u);
    CHECK(a->text() == in);
  } else {
    CHECK(why == why2);
  }
}

// A bracketed IPv6 literal (no zone) is accepted exactly when the C library reads the address.
void check_ipv6_against_libc(std::string_view in) {
  if (in.empty() || in.size() > 64 || in.find_first_not_of("0123456789abcdefABCDEF:.") !=
                                          std::string_view::npos)
    return;
  std::string text(in);
  unsigned char addr[16];
  bool libc = inet_pton(AF_INET6, text.c_str(), addr) == 1;
  bool ours = Authority::parse("[" + text + "]").has_value();
  if (libc != ours) std::fprintf(stderr, "fuzz_uri: IPv6 literal [%s]: libc %d, parser %d\n",
                                 text.c_str(), libc, ours);
  CHECK(libc == ours);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  UriError why{};
  auto u = Uri::parse(in, &why);
  if (u) {
    check_accepted(in, *u);
  } else {
    CHECK(!uri_error_text(why).empty());
    UriError why2{};
    CHECK(!OwnedUri::copy(in, &why2) && why2 == why);
  }
  check_authority_alone(in);
  check_ipv6_against_libc(in);
  // Never crash, whatever the component parsers are given.
  (void)Scheme::parse(in);
  if (auto p = PathAndQuery::parse(in)) (void)render(p->text());
  return 0;
}
