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
#include "fuzz/fuzz_check.h"

using namespace corvale;
using namespace corvale::vocab;

namespace {

std::string render(const UriText& t) {
  std::string s(t.size(), '\0');
  FUZZ_CHECK(t.write(s.data()) == s.data() + s.size());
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
  FUZZ_CHECK(joined == a.text());
  FUZZ_CHECK(a.userinfo().find_first_of("[]") == std::string_view::npos);
}

void check_authority_agrees(const Authority& a, const Uri& u) {
  check_authority_text(a);
  FUZZ_CHECK(a.host() == u.host());
  FUZZ_CHECK(a.has_port() == u.has_port());
  FUZZ_CHECK(a.port_text() == u.port_text());
  FUZZ_CHECK(a.port() == u.port());
}

void check_port(const Uri& u) {
  if (!u.has_port() || u.port_text().empty()) {
    FUZZ_CHECK(!u.port());
    return;
  }
  unsigned long v = 0;
  for (char c : u.port_text()) {
    FUZZ_CHECK(c >= '0' && c <= '9');
    v = v * 10 + static_cast<unsigned long>(c - '0');
    FUZZ_CHECK(v <= 65535);
  }
  FUZZ_CHECK(u.port() && *u.port() == v);
}

// Same parts, allowing for the "/" that the text form supplies for an empty absolute path.
void check_same_parts(const Uri& a, const Uri& b) {
  FUZZ_CHECK(a.form() == b.form());
  FUZZ_CHECK(a.scheme_kind() == b.scheme_kind());
  FUZZ_CHECK(a.scheme() == b.scheme());
  FUZZ_CHECK(a.authority() == b.authority());
  FUZZ_CHECK(a.host() == b.host());
  FUZZ_CHECK(a.port_text() == b.port_text());
  FUZZ_CHECK(a.port() == b.port());
  FUZZ_CHECK(a.path() == b.path() || (a.path().empty() && b.path() == "/" && a.has_scheme()));
  FUZZ_CHECK(a.has_query() == b.has_query());
  FUZZ_CHECK(a.query() == b.query());
}

void check_accepted(std::string_view in, const Uri& u) {
  FUZZ_CHECK(!in.empty() && in.size() <= kMaxUriLen);
  FUZZ_CHECK(visible_ascii(in));
  FUZZ_CHECK(u.source() == in);
  for (std::string_view part : {u.authority(), u.host(), u.port_text(), u.path(), u.query(),
                                u.raw_path_and_query()})
    FUZZ_CHECK(inside(part, in));
  FUZZ_CHECK(u.has_scheme() == (u.form() == UriForm::Absolute));
  if (u.has_scheme()) FUZZ_CHECK(u.has_authority() && !u.scheme().empty());
  if (u.scheme_kind() == SchemeKind::Http) FUZZ_CHECK(u.scheme() == "http");
  if (u.scheme_kind() == SchemeKind::Https) FUZZ_CHECK(u.scheme() == "https");
  if (u.form() == UriForm::Origin) FUZZ_CHECK(in[0] == '/' && !u.has_authority());
  if (u.form() == UriForm::Asterisk) FUZZ_CHECK(in == "*");
  if (u.form() == UriForm::Authority) FUZZ_CHECK(u.authority() == in);
  if (!u.host().empty() && u.host()[0] == '[') FUZZ_CHECK(u.host().back() == ']');
  if (u.has_authority()) FUZZ_CHECK(!u.host().empty());
  check_port(u);

  const std::string text = render(u.text());
  FUZZ_CHECK(visible_ascii(text));
  FUZZ_CHECK(text.find('#') == std::string::npos);
  if (auto one = u.text().contiguous()) FUZZ_CHECK(*one == text);
  const std::string pq = render(u.path_and_query());
  if (u.form() == UriForm::Origin) FUZZ_CHECK(pq == u.raw_path_and_query() && pq == text);

  // The text form is a fixed point: it parses to the same parts and renders to itself.
  if (text.size() <= kMaxUriLen) {
    UriError why{};
    auto again = Uri::parse(text, &why);
    FUZZ_CHECK(again);
    check_same_parts(u, *again);
    FUZZ_CHECK(render(again->text()) == text);
  }

  // The owning variants see the same URI.
  auto owned = OwnedUri::copy(in);
  FUZZ_CHECK(owned);
  FUZZ_CHECK(render((*owned)->text()) == text);
  FUZZ_CHECK(inside((*owned)->path(), owned->bytes().view()));

  // The component parsers accept the components.
  if (u.has_authority()) {
    auto a = Authority::parse(u.authority());
    FUZZ_CHECK(a);
    check_authority_agrees(*a, u);
    check_authority_agrees(u.authority_parts(), u);
  }
  if (u.has_scheme()) {
    auto s = Scheme::parse(in.substr(0, in.find(':')));
    FUZZ_CHECK(s && s->kind == u.scheme_kind() && s->text == u.scheme());
    auto p = PathAndQuery::parse(pq);
    FUZZ_CHECK(p && render(p->text()) == pq);
    auto b = OwnedUri::build(u.scheme(), u.authority(), pq);
    FUZZ_CHECK(b.has_value() == (text.size() <= kMaxUriLen));
    if (b) FUZZ_CHECK(render((*b)->text()) == text);
  }
  if (u.form() == UriForm::Origin) {
    auto p = PathAndQuery::parse(in);
    FUZZ_CHECK(p && p->path == u.path() && p->has_query == u.has_query() && p->query == u.query());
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
  FUZZ_CHECK(a.has_value() == u.has_value());
  if (a) {
    check_authority_agrees(*a, *u);
    FUZZ_CHECK(a->text() == in);
  } else {
    FUZZ_CHECK(why == why2);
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
  FUZZ_CHECK(libc == ours);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  UriError why{};
  auto u = Uri::parse(in, &why);
  if (u) {
    check_accepted(in, *u);
  } else {
    FUZZ_CHECK(!uri_error_text(why).empty());
    UriError why2{};
    FUZZ_CHECK(!OwnedUri::copy(in, &why2) && why2 == why);
  }
  check_authority_alone(in);
  check_ipv6_against_libc(in);
  // Never crash, whatever the component parsers are given.
  (void)Scheme::parse(in);
  if (auto p = PathAndQuery::parse(in)) (void)render(p->text());
  return 0;
}
