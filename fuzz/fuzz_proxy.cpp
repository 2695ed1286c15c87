// Fuzzes proxy settings: the proxy-URI parser, the bypass-list parser and the matcher.
//
// The input is up to three lines: a proxy setting, a bypass list and a destination URL. Checked
// for every input: nothing crashes and nothing fails; a parsed proxy is a clean
// scheme://host[:port]/ URI without user information that parses again to itself, with
// credentials of the form its scheme needs; every bypass entry is kept trimmed and matches what
// it names; the matcher only answers for http and https destinations that the list does not
// bypass; the text codings keep their promises.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/proxy/codings.h"
#include "engine/proxy/matcher.h"
#include "fuzz/fuzz_check.h"

using namespace corvale;
using namespace corvale::proxy;

namespace {

std::string_view take_line(std::string_view& in) {
  std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

bool base64_text(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (!alpha && !(c == '=' && i + 2 >= s.size())) return false;
  }
  return true;
}

void check_proxy(std::string_view value) {
  std::optional<Intercept> i = parse_proxy_uri(value);
  if (!i) return;
  String text = i->uri_text();
  std::string_view t(text.data(), text.size());
  bool socks = t.starts_with("socks4://") || t.starts_with("socks4a://") ||
               t.starts_with("socks5://") || t.starts_with("socks5h://");
  FUZZ_CHECK(socks || t.starts_with("http://") || t.starts_with("https://"));
  FUZZ_CHECK(t.ends_with("/") && t.find('@') == std::string_view::npos);
  FUZZ_CHECK(t.find_first_of("?#") == std::string_view::npos);
  // The URI is a fixed point: read as a setting it names the same proxy, without credentials.
  std::optional<Intercept> again = parse_proxy_uri(t);
  FUZZ_CHECK(again && again->uri_text() == text);
  FUZZ_CHECK(again->auth.kind == ProxyAuth::Kind::None);
  const ProxyAuth& a = i->auth;
  switch (a.kind) {
    case ProxyAuth::Kind::None:
      break;
    case ProxyAuth::Kind::Basic:
      FUZZ_CHECK(!socks && a.basic.sensitive);
      FUZZ_CHECK(a.basic.view().starts_with("Basic "));
      FUZZ_CHECK(base64_text(a.basic.view().substr(6)));
      FUZZ_CHECK(http::FieldValue::valid(a.basic.view()));
      break;
    case ProxyAuth::Kind::Raw:
      FUZZ_CHECK(socks);
      FUZZ_CHECK(is_valid_utf8(a.user.view()) && is_valid_utf8(a.password.view()));
      break;
  }
  Intercept c = clone_intercept(*i);
  FUZZ_CHECK(c.uri_text() == text && c.auth.kind == a.kind);
}

std::string address_text(const IpAddr& a) {
  char buf[INET6_ADDRSTRLEN];
  const char* r = inet_ntop(a.family == IpFamily::V4 ? AF_INET : AF_INET6, a.bytes, buf,
                            sizeof buf);
  FUZZ_CHECK(r != nullptr);
  return buf;
}

void check_rules(std::string_view list, std::string_view host) {
  NoProxyRules r = NoProxyRules::parse(list);
  for (const String& d : r.domain_rules) {
    std::string_view v(d.data(), d.size());
    FUZZ_CHECK(!v.empty() && trim_unicode_space(v) == v);
    FUZZ_CHECK(v.find(',') == std::string_view::npos);
    FUZZ_CHECK(!IpAddr::parse(v));
    if (v == "*") FUZZ_CHECK(r.any_host);
    FUZZ_CHECK(r.matches(v));
  }
  for (const IpRule& ip : r.ip_rules) {
    FUZZ_CHECK(ip.prefix <= (ip.addr.family == IpFamily::V4 ? 32 : 128));
    FUZZ_CHECK(r.matches(address_text(ip.addr)));
  }
  (void)r.matches(host);
}

void check_matcher(std::string_view value, std::string_view list, std::string_view url) {
  ProxySettings s;
  s.all = value;
  s.https = url;  // a destination URL is as good a setting as any
  s.no = list;
  Matcher m = build_matcher(s);
  FUZZ_CHECK(static_cast<bool>(m.http) == static_cast<bool>(parse_proxy_uri(value)));
  for (std::string_view u : {url, value, list}) {
    const Intercept* i = m.select(u);
    if (i == nullptr) continue;
    std::optional<vocab::Uri> p = vocab::Uri::parse(u);
    FUZZ_CHECK(p && p->has_authority());
    FUZZ_CHECK(p->scheme_kind() == vocab::SchemeKind::Http ||
               p->scheme_kind() == vocab::SchemeKind::Https);
    FUZZ_CHECK(!m.rules.any_host);
  }
  s.is_cgi = true;
  Matcher none = build_matcher(s);
  FUZZ_CHECK(none.select(url) == nullptr && none.select(value) == nullptr);
}

void check_codings(std::string_view in) {
  String fixed;
  bool ok = append_utf8_lossy(in, fixed);
  std::string_view f(fixed.data(), fixed.size());
  FUZZ_CHECK(is_valid_utf8(f) && ok == is_valid_utf8(in));
  if (ok) FUZZ_CHECK(f == in);
  String dec = percent_decode(in);
  FUZZ_CHECK(dec.size() <= in.size());
  if (in.find('%') == std::string_view::npos) FUZZ_CHECK(std::string_view(dec) == in);
  String b;
  append_base64(in, b);
  FUZZ_CHECK(b.size() == (in.size() + 2) / 3 * 4 && base64_text(b));
  std::string_view t = trim_unicode_space(in);
  FUZZ_CHECK(t.size() <= in.size() && trim_unicode_space(t) == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view rest = in;
  std::string_view value = take_line(rest);
  std::string_view list = take_line(rest);
  std::string_view url = take_line(rest);
  check_proxy(value);
  check_proxy(in);
  check_rules(list, url);
  check_rules(in, in);
  check_matcher(value, list, url);
  check_codings(in);
  return 0;
}
