// Proxy selection in the engine: the text codings, the bypass list, proxy settings and the
// matcher's choices.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/proxy/codings.h"
#include "engine/proxy/matcher.h"

namespace corvale::proxy {
namespace {

// Copies by length, not up to a NUL, so that a decoded zero byte survives into the comparison.
std::string s(const String& v) { return std::string(v.data(), v.size()); }

// The coding functions append to their output, so each call here starts from an empty String.
std::string lossy(std::string_view in) {
  String out;
  append_utf8_lossy(in, out);
  return s(out);
}

std::string b64(std::string_view in) {
  String out;
  append_base64(in, out);
  return s(out);
}

// U+FFFD in UTF-8. It is a macro because the tables join it to neighbouring string literals, which
// a constant could not do.
#define FFFD "\xEF\xBF\xBD"

// A percent sign without two hex digits after it stays as it is, and reading goes on at the very
// next character. In "%%41" the first sign is therefore kept and the second starts a valid escape,
// giving "%A".
TEST(ProxyCodings, PercentDecoding) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"p%40ss", "p@ss"},   {"%3a%3A", "::"},   {"%", "%"},         {"%4", "%4"},
      {"%zz%41", "%zzA"},   {"100%", "100%"},   {"%%41", "%A"},     {"%C3%A9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(s(percent_decode(c.in)), c.out) << c.in;
  // Kept out of the table because its C strings would end at the zero byte; the expected text
  // needs its length of 2 spelled out.
  EXPECT_EQ(s(percent_decode("%00x")), std::string("\0x", 2));
}

// How many replacements appear depends on where a sequence stops being possible. E2 82 could still
// become a character, so the pair counts once. E0 cannot be followed by 80, so E0 fails alone and
// each 80 after it fails alone too, giving three.
TEST(ProxyCodings, Utf8RepairReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" FFFD "b"},
      {"\xC3", FFFD},                          // cut short
      {"\xE2\x82", FFFD},                      // a valid prefix is one subpart
      {"\xE2\x82" "A", FFFD "A"},
      {"\xE0\x80\x80", FFFD FFFD FFFD},        // overlong: the lead byte alone
      {"\xED\xA0\x80", FFFD FFFD FFFD},        // a surrogate
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
      {"\xC0\xAF", FFFD FFFD},
      {"\x80\x80", FFFD FFFD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out);
    // Text is valid exactly when repair leaves it unchanged, so one table checks both functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// FB FF splits into the six-bit groups 62, 63 and 60, the last filled up with two zero bits. They
// become '+', '/' and '8', and one '=' completes the group of four.
TEST(ProxyCodings, Base64TestVectors) {
  // RFC 4648 section 10, and the byte values that use the last two letters of the alphabet.
  const char* v[][2] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
  for (auto& c : v) EXPECT_EQ(b64(c[0]), c[1]);
  EXPECT_EQ(basic_auth_value("Aladdin", std::string_view("open sesame")).view(),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // The colon is written even without a password, so what gets encoded is "u:".
  EXPECT_EQ(basic_auth_value("u", std::nullopt).view(), "Basic dTo=");
  // The value carries credentials and has to be marked as sensitive.
  EXPECT_TRUE(basic_auth_value("u", std::nullopt).sensitive);
}

// The tail holds U+00A0, U+3000 and U+2028, so trimming must recognise whole multi-byte characters
// and not just ASCII. White space inside the text stays.
TEST(ProxyCodings, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n\v\f a.test \xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), "a.test");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // ZWSP is no space
  EXPECT_EQ(trim_unicode_space("a b"), "a b");
  EXPECT_EQ(trim_unicode_space("  "), "");
}

// ---- bypass list -------------------------------------------------------------------------------

TEST(NoProxyRules, SplitsEntriesByKind) {
  // Entries are split at commas and trimmed, and empty ones vanish. What is neither an address nor
  // an address with a usable prefix is kept as a domain rule instead of being dropped. A prefix
  // may have two digits, as in /08, but not three, as in /008.
  NoProxyRules r = NoProxyRules::parse(
      " a.test ,, b.test,10.0.0.0/8, ::1,192.168.1.7/24,fe80::/10,A.Test:80,[::1],10.0.0.0/33,"
      "::/129,1.2.3.4/,1.2.3.4/008, 127.0.0.1 ,1.2.3.4/08");
  // Domain rules keep their order and their spelling, upper case included.
  const char* domains[] = {"a.test", "b.test", "A.Test:80", "[::1]",
                           "10.0.0.0/33", "::/129", "1.2.3.4/", "1.2.3.4/008"};
  ASSERT_EQ(r.domain_rules.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s(r.domain_rules[i]), domains[i]);
  ASSERT_EQ(r.ip_rules.size(), 6u);
  using K = IpRule::Kind;
  // The prefix means something for Cidr rules only; the 0 beside Exact is a filler that the loop
  // below does not compare.
  struct Want {
    K kind;
    IpFamily fam;
    int prefix;
  } want[] = {{K::Cidr, IpFamily::V4, 8},   {K::Exact, IpFamily::V6, 0},
              {K::Cidr, IpFamily::V4, 24},  {K::Cidr, IpFamily::V6, 10},
              {K::Exact, IpFamily::V4, 0},  {K::Cidr, IpFamily::V4, 8}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r.ip_rules[i].kind, want[i].kind) << i;
    EXPECT_EQ(r.ip_rules[i].addr.family, want[i].fam) << i;
    if (want[i].kind == K::Cidr) {
      EXPECT_EQ(r.ip_rules[i].prefix, want[i].prefix) << i;
    }
  }
  EXPECT_FALSE(r.any_host);
  EXPECT_TRUE(NoProxyRules::parse("x, * ").any_host);
  // The star counts only as a whole entry; within a longer one it is ordinary text.
  EXPECT_FALSE(NoProxyRules::parse("*.a.test").any_host);
}

TEST(NoProxyRules, Matches) {
  // A host that reads as an address is held against the address rules, any other host against the
  // domain rules, and "*" covers both. Domain rules ignore ASCII case and match the whole host or
  // a suffix that begins at a label. A port or trailing dot stays part of the text, which is why
  // "a.test:80" does not match "a.test".
  struct Case {
    const char* list;
    const char* host;
    bool bypass;
  } cases[] = {
      {"a.test", "a.test", true},
      {"a.test", "A.TEST", true},
      {"A.Test", "sub.a.test", true},
      {"a.test", "nota.test", false},
      {"a.test", "test", false},
      {".a.test", "a.test", true},
      {".a.test", "x.y.a.test", true},
      {".a.test", "nota.test", false},
      {"*.a.test", "sub.a.test", false},
      {"a.test:80", "a.test", false},
      {"[::1]", "::1", false},
      {"a.test.", "a.test", false},
      {"a.test", "a.test.", false},
      {"test", "a.test", true},  // a suffix on a label boundary
      {"nota.test, a.test", "a.test", true},
      {"\xC3\xA9.test", "\xC3\xA9.test", true},  // other bytes compare exactly
      {"\xC3\xA9.test", "\xC3\x89.test", false},
      {"*", "anything", true},
      {"x,*", "127.0.0.1", true},  // "*" covers address hosts too
      {"*", "::1", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7/24", "192.168.1.200", true},
      {"192.168.1.7/24", "192.168.2.7", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "::ffff:10.0.0.1", false},  // families never mix
      {"::ffff:10.0.0.1", "10.0.0.1", false},
      {"::1", "::1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},  // compared as addresses, not as text
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fec0::1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "::1", true},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.2", false},
      {"10.0.0.0/9", "10.127.0.0", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"127.0.0.1", "localhost", false},
      {"localhost", "127.0.0.1", false},  // names are not consulted for address hosts
      {"10.0.0.0/8", "10.a", false},
      {"", "a.test", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NoProxyRules::parse(c.list).matches(c.host), c.bypass)
        << "list '" << c.list << "' host '" << c.host << "'";
}

// Brackets, ports, zones, spaces and leading zeros are all refused; a caller has to strip them
// before parsing.
TEST(IpAddr, ReadsOnlyWholeAddresses) {
  EXPECT_TRUE(IpAddr::parse("1.2.3.4"));
  EXPECT_TRUE(IpAddr::parse("::ffff:1.2.3.4"));
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "[::1]", "::1%eth0",
                               "1.2.3.4:80", " 1.2.3.4", "1.2.3.256"})
    EXPECT_FALSE(IpAddr::parse(bad)) << bad;
  // The length of 9 takes in the NUL and the 'x'. A parser that stopped at the NUL would see a
  // good address and accept it.
  EXPECT_FALSE(IpAddr::parse(std::string_view("1.2.3.4\0x", 9)));
  // Longer than the text of any address can be.
  EXPECT_FALSE(IpAddr::parse(std::string(70, '1')));
}

// ---- proxy settings ----------------------------------------------------------------------------

enum class A { None, Basic, Raw };

// One row of the table below. `auth` decides how a1 and a2 are read, and a row without a uri has
// its credentials ignored.
struct UriCase {
  const char* value;
  const char* uri;  // nullptr: no proxy
  A auth = A::None;
  const char* a1 = "";  // Basic: the value; Raw: the user
  const char* a2 = "";  // Raw: the password
};

// The resulting text has a lower-case scheme, "http" where none was given, the host as written,
// and "/" in place of any path, query or fragment. Credentials are percent-decoded and leave the
// text: http and https turn them into a Basic header value, the socks schemes keep user and
// password apart. The last '@' ends the credentials and the first ':' splits them, so "u:p@ss@p"
// has the password "p@ss".
TEST(ParseProxyUri, Table) {
  const UriCase cases[] = {
      {"http://proxy:3128", "http://proxy:3128/"},
      {"HTTP://Proxy:3128/", "http://Proxy:3128/"},
      {"https://p", "https://p/"},
      {"proxy:3128", "http://proxy:3128/"},
      {"proxy", "http://proxy/"},
      {"http://p:8080/some/path?q=1#frag", "http://p:8080/"},
      {"http://p:/", "http://p/"},
      {"http://[::1]:3128", "http://[::1]:3128/"},
      {"socks4://p:1080", "socks4://p:1080/"},
      {"socks4a://p", "socks4a://p/"},
      {"socks5://p", "socks5://p/"},
      {"SOCKS5H://p:1080", "socks5h://p:1080/"},  // schemes are case-insensitive
      {"Socks5://p", "socks5://p/"},
      {"ftp://p", nullptr},
      {"socks6://p", nullptr},
      {"", nullptr},
      {"/path", nullptr},
      {"*", nullptr},
      {"http://", nullptr},
      {"proxy:3128/x", nullptr},
      {"http://p:99999", nullptr},
      {"http://u:p w@p", nullptr},
      // credentials
      {"http://user:pass@p:3128", "http://p:3128/", A::Basic, "Basic dXNlcjpwYXNz"},
      {"user:pass@p:3128", "http://p:3128/", A::Basic, "Basic dXNlcjpwYXNz"},
      {"http://user@p", "http://p/", A::Basic, "Basic dXNlcjo="},
      {"http://@p", "http://p/", A::Basic, "Basic Og=="},
      {"https://u:p%40ss@p", "https://p/", A::Basic, "Basic dTpwQHNz"},
      {"socks5h://us%65r:pa:ss@p:1080", "socks5h://p:1080/", A::Raw, "user", "pa:ss"},
      {"socks5://u:p@ss@p", "socks5://p/", A::Raw, "u", "p@ss"},
      {"socks5://user@p", "socks5://p/", A::Raw, "user", ""},
      {"socks5://@p", "socks5://p/", A::Raw, "", ""},
      {"socks5://u%zz:%C3%A9@p", "socks5://p/", A::Raw, "u%zz", "\xC3\xA9"},
      {"socks5://%FF%C3:x@p", "socks5://p/", A::Raw, FFFD FFFD, "x"},
      {"SOCKS4://u:p@p", "socks4://p/", A::Raw, "u", "p"},
  };
  for (const UriCase& c : cases) {
    std::optional<Intercept> i = parse_proxy_uri(c.value);
    if (c.uri == nullptr) {
      EXPECT_FALSE(i) << c.value;
      continue;
    }
    // Has to stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(i) << c.value;
    EXPECT_EQ(s(i->uri_text()), c.uri) << c.value;
    const ProxyAuth& a = i->auth;
    switch (c.auth) {
      case A::None:
        EXPECT_EQ(a.kind, ProxyAuth::Kind::None) << c.value;
        break;
      case A::Basic:
        // The kind is asserted before the value is read, because `basic` belongs to this kind
        // alone.
        ASSERT_EQ(a.kind, ProxyAuth::Kind::Basic) << c.value;
        EXPECT_EQ(a.basic.view(), c.a1) << c.value;
        EXPECT_TRUE(a.basic.sensitive);
        break;
      case A::Raw:
        ASSERT_EQ(a.kind, ProxyAuth::Kind::Raw) << c.value;
        EXPECT_EQ(a.user.view(), c.a1) << c.value;
        EXPECT_EQ(a.password.view(), c.a2) << c.value;
        break;
    }
  }
}

// Covers both credential kinds. The source is read again after cloning, which shows that its value
// was copied and not moved out, and the sensitive mark has to come along.
TEST(ParseProxyUri, ClonesKeepTheCredentials) {
  std::optional<Intercept> i = parse_proxy_uri("http://u:p@p:1");
  ASSERT_TRUE(i);
  Intercept c = clone_intercept(*i);
  EXPECT_EQ(s(c.uri_text()), "http://p:1/");
  EXPECT_EQ(c.auth.basic.view(), i->auth.basic.view());
  EXPECT_TRUE(c.auth.basic.sensitive);
  std::optional<Intercept> r = parse_proxy_uri("socks5://u:p@p:1");
  ProxyAuth ra = clone_proxy_auth(r->auth);
  EXPECT_EQ(ra.kind, ProxyAuth::Kind::Raw);
  EXPECT_EQ(ra.user.view(), "u");
  EXPECT_EQ(ra.password.view(), "p");
}

// ---- the matcher -------------------------------------------------------------------------------

std::string chosen(const Matcher& m, std::string_view url) {
  // A null result means a direct connection, shown as "-". The pointer is used only while the
  // matcher is alive, and the returned text is a copy.
  const Intercept* i = m.select(url);
  return i ? s(i->uri_text()) : "-";
}

// An empty string stands for a setting that was not given. The CGI flag keeps its default.
ProxySettings settings(const char* all, const char* http, const char* https, const char* no) {
  ProxySettings p;
  p.all = all;
  p.http = http;
  p.https = https;
  p.no = no;
  return p;
}

TEST(Matcher, SchemesAndFallbacks) {
  Matcher m = build_matcher(settings("socks5://all:1", "http://h:2", "", "a.test"));
  // The setting for the scheme wins over the general one; https has an empty setting here and so
  // falls back to the general one.
  EXPECT_EQ(chosen(m, "http://x/"), "http://h:2/");
  EXPECT_EQ(chosen(m, "HTTP://x/"), "http://h:2/");
  EXPECT_EQ(chosen(m, "https://x/"), "socks5://all:1/");
  // The bypass list is asked before any proxy is chosen. It sees the host without the port, and
  // "a.test" covers its subdomains.
  EXPECT_EQ(chosen(m, "https://sub.a.test:443/"), "-");
  // The general proxy serves http and https only; other schemes go direct even though it is set.
  EXPECT_EQ(chosen(m, "ftp://x/"), "-");
  EXPECT_EQ(chosen(m, "ws://x/"), "-");
  // From here on the target has no scheme or no valid host, so there is nothing to match and no
  // proxy is chosen.
  EXPECT_EQ(chosen(m, "x:80"), "-");
  EXPECT_EQ(chosen(m, "/path"), "-");
  EXPECT_EQ(chosen(m, "*"), "-");
  EXPECT_EQ(chosen(m, ""), "-");
  EXPECT_EQ(chosen(m, "http://bad host/"), "-");

  // An unusable value (bad text, unsupported scheme) falls back like an empty one.
  Matcher f = build_matcher(settings("http://all:1", "::bad::", "ftp://p:2", ""));
  // Both own settings are refused by the parser, so both schemes end up at the general proxy.
  EXPECT_EQ(chosen(f, "http://x/"), "http://all:1/");
  EXPECT_EQ(chosen(f, "https://x/"), "http://all:1/");
  Matcher none = build_matcher(settings("", "", "https://s:3", ""));
  // The https setting is no substitute for a missing http one; only the general setting is shared.
  EXPECT_EQ(chosen(none, "http://x/"), "-");
  EXPECT_EQ(chosen(none, "https://x/"), "https://s:3/");
}

TEST(Matcher, HostsOfEveryShape) {
  // One address range, one single address and one name, so that each shape of host can both hit
  // and miss the list.
  Matcher m = build_matcher(settings("http://p:1", "", "", "10.0.0.0/8, ::1, a.test"));
  EXPECT_EQ(chosen(m, "http://10.1.2.3/"), "-");
  // The URL's brackets come off before the comparison, so this host meets the entry "::1".
  EXPECT_EQ(chosen(m, "http://[::1]:8080/"), "-");
  EXPECT_EQ(chosen(m, "http://user:pw@a.test:81/"), "-");  // user information is no host
  EXPECT_EQ(chosen(m, "http://[::ffff:10.0.0.1]/"), "http://p:1/");
  EXPECT_EQ(chosen(m, "http://[::2]/"), "http://p:1/");
  // A host with a zone matches no entry here and is still proxied.
  EXPECT_EQ(chosen(m, "http://[fe80::1%25eth0]/"), "http://p:1/");
  // Here "a.test" is the user and the host is "b.test", which is not on the list.
  EXPECT_EQ(chosen(m, "http://a.test@b.test/"), "http://p:1/");
  Matcher all = build_matcher(settings("http://p:1", "", "", "*"));
  EXPECT_EQ(chosen(all, "http://127.0.0.1/"), "-");
  EXPECT_EQ(chosen(all, "https://[::1]/"), "-");
  EXPECT_EQ(chosen(all, "http://name/"), "-");
}

TEST(Matcher, CgiContextProxiesNothing) {
  // All three proxies are set, so the flag alone can account for the direct connections. It must
  // be set before build_matcher() runs.
  ProxySettings p = settings("http://p:1", "http://p:2", "http://p:3", "");
  p.is_cgi = true;
  Matcher m = build_matcher(p);
  EXPECT_EQ(chosen(m, "http://x/"), "-");
  EXPECT_EQ(chosen(m, "https://x/"), "-");
}

TEST(Matcher, PicksTheEnvironmentValue) {
  using O = std::optional<std::string_view>;
  // The upper-case variable comes first in the arguments and wins when both are usable.
  EXPECT_EQ(pick_env_value(O("U"), O("l")), "U");
  EXPECT_EQ(pick_env_value(O(""), O("l")), "");  // an empty upper-case value hides the other
  EXPECT_EQ(pick_env_value(std::nullopt, O("l")), "l");
  EXPECT_EQ(pick_env_value(O("\xFF"), O("l")), "l");  // not UTF-8: as if absent
  // FF and FE never occur in UTF-8, so both values count as absent and the result is empty, just
  // as when neither is set.
  EXPECT_EQ(pick_env_value(O("\xFF"), O("\xFE")), "");
  EXPECT_EQ(pick_env_value(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace corvale::proxy
