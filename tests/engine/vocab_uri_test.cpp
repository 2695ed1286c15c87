/*
 * Checks how request targets and URIs are split, refused, rendered and owned. Two tables drive
 * Uri::parse: one lists the parts and the text form each input must give, the other the reason
 * each bad input must report. Later tests try the authority, scheme and path parsers alone, where
 * some inputs get a different answer than inside a full URI, and compare results with the C
 * library and a plain byte loop. Parsed values are views into the input, so the input must outlive
 * them; the owning variants at the end lift that rule by holding the bytes themselves.
 */
#include "engine/vocab/uri.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace corvale::vocab {
namespace {

// Sizes the string from size() and lets write() fill it. The returned end must lie exactly size()
// bytes on, so each use of this helper also checks that the two methods agree.
std::string text_of(const UriText& t) {
  std::string s(t.size(), '\0');
  char* end = t.write(s.data());
  EXPECT_EQ(end, s.data() + s.size());
  return s;
}

// Test names show the input, with the bytes that test runners treat specially replaced.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view(":/?.@-*").find(static_cast<char>(c)) != std::string_view::npos;
    // One byte in gives one byte out, so "/a b" is shown as "/a_b" and keeps its length.
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

// Gives the reason for a refusal, or nullopt when the input was accepted, so comparing the result
// with a reason also fails if the parse succeeds. The value-initialised reason is defined even if
// the parser does not set it.
std::optional<UriError> refusal(std::string_view s) {
  UriError why{};
  if (Uri::parse(s, &why)) return std::nullopt;
  return why;
}

// The facts a parsed URI is checked against; "-" stands for "absent" where presence matters.
struct Accepted {
  const char* input;
  UriForm form;
  const char* scheme;     // scheme() ("" without one)
  const char* authority;  // authority() ("" without one)
  // Without user information or port, but with the brackets of an IP literal: "[::1]:8443" has the
  // host "[::1]".
  const char* host;
  const char* port_text;  // "-" when no ":" follows the host
  // Also -1 when the ":" has no digits after it. Leading zeros do not change the value, so "00080"
  // is 80 while port_text keeps all five characters.
  int port;               // -1 for none
  // Empty when the input has no path, even though the text form then shows "/".
  const char* path;
  const char* query;  // "-" when there is no "?"
  const char* text;   // the standard text form
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Accepted. Without it a parameter would be printed as the raw bytes of the struct.
void PrintTo(const Accepted& c, std::ostream* os) { *os << printable(c.input); }

class UriAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(UriAccepts, SplitsAndRenders) {
  const Accepted& c = GetParam();
  UriError why{};
  auto u = Uri::parse(c.input, &why);
  ASSERT_TRUE(u) << c.input << ": " << uri_error_text(why);
  EXPECT_EQ(u->form(), c.form);
  EXPECT_EQ(u->scheme(), c.scheme);
  EXPECT_EQ(u->has_scheme(), *c.scheme != '\0');
  EXPECT_EQ(u->authority(), c.authority);
  EXPECT_EQ(u->has_authority(), *c.authority != '\0');
  EXPECT_EQ(u->host(), c.host);
  EXPECT_EQ(u->has_port(), std::string_view(c.port_text) != "-");
  if (u->has_port()) {
    EXPECT_EQ(u->port_text(), c.port_text);
  }
  EXPECT_EQ(u->port(), c.port < 0 ? std::nullopt : std::optional<uint16_t>(c.port));
  EXPECT_EQ(u->path(), c.path);
  EXPECT_EQ(u->has_query(), std::string_view(c.query) != "-");
  if (u->has_query()) {
    EXPECT_EQ(u->query(), c.query);
  }
  EXPECT_EQ(text_of(u->text()), c.text);
  // The text form is a fixed point.
  std::string rendered = text_of(u->text());
  // The result points into rendered, so that string has to be a named variable that lives until
  // the last check.
  auto again = Uri::parse(rendered);
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(again->text()), c.text);
}

constexpr UriForm O = UriForm::Origin, A = UriForm::Absolute, Au = UriForm::Authority,
                  St = UriForm::Asterisk;

// Several rows fix choices that are easy to break. A target starting with "/" is origin form even
// when it starts with "//", so "//h/p" has no host. Percent signs in a path are neither decoded
// nor checked, as "/%zz" shows. A fragment is dropped from the parts and from the text, and a "?"
// after the first one belongs to the query.
INSTANTIATE_TEST_SUITE_P(
    Table, UriAccepts,
    ::testing::Values(
        // form  scheme authority host port_text port path query text
        Accepted{"/", O, "", "", "", "-", -1, "/", "-", "/"},
        Accepted{"/a/b?x=1&y=2", O, "", "", "", "-", -1, "/a/b", "x=1&y=2", "/a/b?x=1&y=2"},
        Accepted{"/a?", O, "", "", "", "-", -1, "/a", "", "/a?"},
        Accepted{"/a?b?c/d", O, "", "", "", "-", -1, "/a", "b?c/d", "/a?b?c/d"},
        Accepted{"/a#frag", O, "", "", "", "-", -1, "/a", "-", "/a"},
        Accepted{"/a?q#f#g", O, "", "", "", "-", -1, "/a", "q", "/a?q"},
        Accepted{"//h/p", O, "", "", "", "-", -1, "//h/p", "-", "//h/p"},
        Accepted{"/%zz{|}\"", O, "", "", "", "-", -1, "/%zz{|}\"", "-", "/%zz{|}\""},
        Accepted{"*", St, "", "", "", "-", -1, "*", "-", "*"},
        Accepted{"https://h/x", A, "https", "h", "h", "-", -1, "/x", "-", "https://h/x"},
        Accepted{"HTTP://H:8080/", A, "http", "H:8080", "H", "8080", 8080, "/", "-",
                 "http://H:8080/"},
        Accepted{"hTTpS://h", A, "https", "h", "h", "-", -1, "", "-", "https://h/"},
        Accepted{"http://h?q", A, "http", "h", "h", "-", -1, "", "q", "http://h/?q"},
        Accepted{"http://h#f", A, "http", "h", "h", "-", -1, "", "-", "http://h/"},
        Accepted{"http://h:/", A, "http", "h:", "h", "", -1, "/", "-", "http://h:/"},
        Accepted{"http://h:0/", A, "http", "h:0", "h", "0", 0, "/", "-", "http://h:0/"},
        Accepted{"http://h:65535/", A, "http", "h:65535", "h", "65535", 65535, "/", "-",
                 "http://h:65535/"},
        Accepted{"http://h:00080/", A, "http", "h:00080", "h", "00080", 80, "/", "-",
                 "http://h:00080/"},
        Accepted{"http://[::1]/", A, "http", "[::1]", "[::1]", "-", -1, "/", "-",
                 "http://[::1]/"},
        Accepted{"http://[::1]:8443/", A, "http", "[::1]:8443", "[::1]", "8443", 8443, "/", "-",
                 "http://[::1]:8443/"},
        Accepted{"http://[fe80::1%25eth0]/", A, "http", "[fe80::1%25eth0]", "[fe80::1%25eth0]",
                 "-", -1, "/", "-", "http://[fe80::1%25eth0]/"},
        Accepted{"http://[v1.x:y]/", A, "http", "[v1.x:y]", "[v1.x:y]", "-", -1, "/", "-",
                 "http://[v1.x:y]/"},
        Accepted{"http://[::ffff:10.0.0.1]/", A, "http", "[::ffff:10.0.0.1]",
                 "[::ffff:10.0.0.1]", "-", -1, "/", "-", "http://[::ffff:10.0.0.1]/"},
        // User information: everything before the last "@", which may hold ":", "@" and "%".
        Accepted{"http://user:pw@h:81/", A, "http", "user:pw@h:81", "h", "81", 81, "/", "-",
                 "http://user:pw@h:81/"},
        Accepted{"http://u:p@ss:w%40rd@h/", A, "http", "u:p@ss:w%40rd@h", "h", "-", -1, "/", "-",
                 "http://u:p@ss:w%40rd@h/"},
        Accepted{"http://@h/", A, "http", "@h", "h", "-", -1, "/", "-", "http://@h/"},
        Accepted{"ws://h/", A, "ws", "h", "h", "-", -1, "/", "-", "ws://h/"},
        Accepted{"WS://h/", A, "WS", "h", "h", "-", -1, "/", "-", "WS://h/"},
        Accepted{"ftp://h/", A, "ftp", "h", "h", "-", -1, "/", "-", "ftp://h/"},
        Accepted{"socks5h://u:p@proxy:1080", A, "socks5h", "u:p@proxy:1080", "proxy", "1080",
                 1080, "", "-", "socks5h://u:p@proxy:1080/"},
        Accepted{"a+b-c.d://h/", A, "a+b-c.d", "h", "h", "-", -1, "/", "-", "a+b-c.d://h/"},
        Accepted{"http://a.b-c_d~e!$&'()*+,;=/", A, "http", "a.b-c_d~e!$&'()*+,;=",
                 "a.b-c_d~e!$&'()*+,;=", "-", -1, "/", "-", "http://a.b-c_d~e!$&'()*+,;=/"},
        // Authority form: a host, a port, user information; no scheme.
        Accepted{"h:8080", Au, "", "h:8080", "h", "8080", 8080, "", "-", "h:8080"},
        Accepted{"h", Au, "", "h", "h", "-", -1, "", "-", "h"},
        Accepted{"backend:443", Au, "", "backend:443", "backend", "443", 443, "", "-",
                 "backend:443"},
        Accepted{"[::1]:443", Au, "", "[::1]:443", "[::1]", "443", 443, "", "-", "[::1]:443"},
        Accepted{"u:p@h:3128", Au, "", "u:p@h:3128", "h", "3128", 3128, "", "-", "u:p@h:3128"},
        Accepted{"10.0.0.1", Au, "", "10.0.0.1", "10.0.0.1", "-", -1, "", "-", "10.0.0.1"}));

struct Refused {
  const char* input;
  UriError why;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << printable(c.input); }

class UriRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(UriRefuses, WithReason) {
  const Refused& c = GetParam();
  // Must be checked before it is dereferenced below, because an accepted input gives nullopt.
  auto why = refusal(c.input);
  ASSERT_TRUE(why) << "accepted: " << c.input;
  // Compares the texts rather than the enum values so that a failure shows readable words. This
  // loses nothing, since EveryReasonHasItsText expects a different text for each reason.
  EXPECT_EQ(uri_error_text(*why), uri_error_text(c.why)) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriRefuses,
    ::testing::Values(
        Refused{"", UriError::Empty},
        Refused{"http://h /", UriError::InvalidUriChar},
        Refused{"http://h\x7f/", UriError::InvalidUriChar},
        Refused{"http://h\xc3\xa9/", UriError::InvalidUriChar},
        Refused{"http://h/a b", UriError::InvalidUriChar},
        Refused{"/a\tb", UriError::InvalidUriChar},
        Refused{"/a\xff", UriError::InvalidUriChar},
        Refused{"/a?x y", UriError::InvalidUriChar},
        Refused{"/a#x y", UriError::InvalidUriChar},
        Refused{"h h", UriError::InvalidUriChar},
        Refused{"http://<h>/", UriError::InvalidUriChar},
        Refused{"1http://h/", UriError::InvalidScheme},
        Refused{"ht_tp://h/", UriError::InvalidScheme},
        Refused{"u@h://x", UriError::InvalidScheme},
        Refused{"://h/", UriError::SchemeMissing},
        Refused{"http://", UriError::AuthorityMissing},
        Refused{"http:///p", UriError::AuthorityMissing},
        Refused{"http://?q", UriError::AuthorityMissing},
        Refused{"file:///etc/passwd", UriError::AuthorityMissing},
        Refused{"http://h:80:81/", UriError::InvalidAuthority},
        Refused{"http://::1/", UriError::InvalidAuthority},
        Refused{"http://h@/", UriError::InvalidAuthority},
        Refused{"http://:80/", UriError::InvalidAuthority},
        Refused{"http://[::1/", UriError::InvalidAuthority},
        Refused{"http://::1]/", UriError::InvalidAuthority},
        Refused{"http://[::1]x/", UriError::InvalidAuthority},
        Refused{"http://[zz]/", UriError::InvalidAuthority},
        Refused{"http://[1:2:3:4:5:6:7:8:9]/", UriError::InvalidAuthority},
        Refused{"http://[1::2::3]/", UriError::InvalidAuthority},
        Refused{"http://[fe80::1%eth0]/", UriError::InvalidAuthority},
        Refused{"http://[::256.0.0.1]/", UriError::InvalidAuthority},
        Refused{"http://h%41/", UriError::InvalidAuthority},
        Refused{"http://u[x]@h/", UriError::InvalidAuthority},
        Refused{"http://h]/", UriError::InvalidAuthority},
        Refused{"http://h:x/", UriError::InvalidPort},
        Refused{"http://h:+80/", UriError::InvalidPort},
        Refused{"http://h:65536/", UriError::InvalidPort},
        Refused{"http://h:99999999999999999999/", UriError::InvalidPort},
        Refused{"h:8o", UriError::InvalidPort},
        Refused{"h:80/x", UriError::InvalidFormat},
        Refused{"http:/x", UriError::InvalidFormat},
        Refused{"?q", UriError::InvalidFormat},
        Refused{"#f", UriError::InvalidFormat},
        Refused{"h?q", UriError::InvalidFormat}));

TEST(Uri, LengthLimits) {
  // The slash plus kMaxUriLen - 1 letters is exactly the limit, so the one letter added below is
  // the first length refused.
  std::string ok = "/" + std::string(kMaxUriLen - 1, 'a');
  EXPECT_TRUE(Uri::parse(ok));
  EXPECT_EQ(refusal(ok + "a"), UriError::TooLong);
  // The length is checked before anything else.
  EXPECT_EQ(refusal(std::string(kMaxUriLen + 1, ' ')), UriError::TooLong);

  // A scheme of exactly kMaxSchemeLen letters passes. The next check adds one "s", and the URI as
  // a whole must stay under kMaxUriLen or TooLong would be reported instead.
  std::string scheme(kMaxSchemeLen, 's');
  EXPECT_TRUE(Uri::parse(scheme + "://h/"));
  EXPECT_EQ(refusal(scheme + "s://h/"), UriError::SchemeTooLong);
}

TEST(Uri, EveryReasonHasItsText) {
  // Includes PathMissing and PathNoSlash, which the refusal table for whole URIs does not use;
  // they come from PathAndQuery::parse and OwnedUri::build.
  const std::pair<UriError, std::string_view> texts[] = {
      {UriError::InvalidUriChar, "invalid uri character"},
      {UriError::InvalidScheme, "invalid scheme"},
      {UriError::InvalidAuthority, "invalid authority"},
      {UriError::InvalidPort, "invalid port"},
      {UriError::InvalidFormat, "invalid format"},
      {UriError::SchemeMissing, "scheme missing"},
      {UriError::AuthorityMissing, "authority missing"},
      {UriError::PathMissing, "path missing"},
      {UriError::PathNoSlash, "path does not start with slash"},
      {UriError::TooLong, "uri too long"},
      {UriError::Empty, "empty string"},
      {UriError::SchemeTooLong, "scheme too long"},
  };
  for (auto [e, t] : texts) EXPECT_EQ(uri_error_text(e), t);
}

TEST(Uri, TextIsOneSliceOfTheInputWhenNothingChanges) {
  // "/a#frag" belongs here although its fragment is dropped: cutting the end still leaves one
  // unbroken run that starts at the first input byte.
  for (std::string_view s : {"/a?b", "*", "h:443", "http://h/p?q", "ftp://h/x", "/a#frag"}) {
    auto u = Uri::parse(s);
    ASSERT_TRUE(u) << s;
    auto v = u->text().contiguous();
    ASSERT_TRUE(v) << s;
    // Equal addresses show that the text is a view of the input and not an equal copy elsewhere.
    EXPECT_EQ(v->data(), s.data()) << s;
  }
  // Lower-casing the scheme or supplying the "/" needs a second piece.
  for (std::string_view s : {"HTTP://h/p", "http://h", "http://h?q"}) {
    auto u = Uri::parse(s);
    ASSERT_TRUE(u) << s;
    EXPECT_FALSE(u->text().contiguous()) << s;
  }
}

TEST(Uri, PathAndQueryText) {
  struct Case {
    const char* in;
    const char* raw;
    const char* text;
  } cases[] = {
      {"http://h", "", "/"},         {"http://h?q", "?q", "/?q"}, {"http://h/p?q#f", "/p?q", "/p?q"},
      {"/p?", "/p?", "/p?"},         {"*", "*", "*"},             {"h:1", "", ""},
  };
  for (auto& c : cases) {
    auto u = Uri::parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->raw_path_and_query(), c.raw) << c.in;
    EXPECT_EQ(text_of(u->path_and_query()), c.text) << c.in;
  }
}

TEST(Uri, AppendsTextToABuffer) {
  // This input needs both changes, a lower-cased scheme and a supplied "/", so the text is
  // appended in pieces. The "GET " already in the buffer must stay in front.
  auto u = Uri::parse("HTTPS://h?q");
  ASSERT_TRUE(u);
  BytesMut out;
  out.append("GET ");
  u->text().append_to(out);
  EXPECT_EQ(out.view(), "GET https://h/?q");
}

TEST(Uri, AuthorityPartsMatchTheUri) {
  auto u = Uri::parse("http://user:pw@[::1]:8080/x");
  ASSERT_TRUE(u);
  // The authority holds colons in the user information, in the address and before the port. Only
  // the one after the closing bracket may start the port.
  Authority a = u->authority_parts();
  EXPECT_EQ(a.text(), "user:pw@[::1]:8080");
  EXPECT_TRUE(a.has_userinfo());
  EXPECT_EQ(a.userinfo(), "user:pw");
  EXPECT_EQ(a.host(), "[::1]");
  EXPECT_EQ(a.port(), 8080);
}

TEST(Uri, Ipv6LiteralsAgreeWithTheCLibrary) {
  for (const char* addr :
       {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
        "1::2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", ":1::", "1:::2", "::1:",
        "12345::", "fFfF::AbCd", "::ffff:10.0.0.1", "::10.0.0.1", "1:2:3:4:5:6:1.2.3.4",
        "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "::1.2.3.4.5", "::256.1.1.1", "::01.1.1.1",
        "::1.2.3.4:5", "1.2.3.4", "::0.0.0.0", ":", "", "g::", "1:2:3:4:5:6::7:8", "::a:b::"}) {
    unsigned char buf[16];
    // inet_pton returns 1 for a valid address, 0 for a malformed one and -1 for an unknown family,
    // so the result must be compared with 1 and not just tested as true.
    bool libc = inet_pton(AF_INET6, addr, buf) == 1;
    // The brackets are needed because a bare "::1" is refused as an authority. The expected answer
    // comes from the C library, so the list itself does not say which entries are valid.
    EXPECT_EQ(Authority::parse(std::string("[") + addr + "]").has_value(), libc) << addr;
  }
}

// ---- component parsers ---------------------------------------------------------------------

TEST(Authority, ParsesAnAuthorityAlone) {
  // The last "@" ends the user information, so the earlier "@" and the ":" before it stay inside
  // "u@p:w".
  auto a = Authority::parse("u@p:w@h:1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->userinfo(), "u@p:w");
  EXPECT_EQ(a->host(), "h");
  EXPECT_EQ(a->port_text(), "1");

  auto b = Authority::parse("h");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_userinfo());
  // An absent part reads as an empty view, so has_userinfo() is what tells that there is none.
  EXPECT_EQ(b->userinfo(), "");
  EXPECT_FALSE(b->has_port());
  EXPECT_EQ(b->port(), std::nullopt);

  // In a full URI "/", "?" and "#" end the authority. Here nothing may follow it, so "h/x" is
  // refused for its character instead of being split.
  const std::pair<const char*, UriError> refused[] = {
      {"", UriError::Empty},
      {"h/x", UriError::InvalidUriChar},
      {"h?x", UriError::InvalidUriChar},
      {"h#x", UriError::InvalidUriChar},
      {"h x", UriError::InvalidUriChar},
      {"u@", UriError::InvalidAuthority},
      {"[::1", UriError::InvalidAuthority},
      {"h:1:2", UriError::InvalidAuthority},
      {"h%20", UriError::InvalidAuthority},
      {"h:p", UriError::InvalidPort},
  };
  for (auto [in, why] : refused) {
    UriError got{};
    EXPECT_FALSE(Authority::parse(in, &got)) << in;
    EXPECT_EQ(uri_error_text(got), uri_error_text(why)) << in;
  }
}

TEST(Scheme, ChecksASchemeAlone) {
  auto s = Scheme::parse("HTTPS");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, SchemeKind::Https);
  EXPECT_EQ(s->text, "https");
  // Only the text of a scheme with its own kind is lower-cased; one of kind Other keeps the case
  // it came with.
  auto o = Scheme::parse("Socks5");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, SchemeKind::Other);
  EXPECT_EQ(o->text, "Socks5");
  // An empty scheme counts as InvalidScheme here, while Uri::parse reports Empty for an empty
  // input and SchemeMissing for "://h/".
  for (const char* bad : {"", "1a", "a:b", "a b", "-a"}) {
    UriError why{};
    EXPECT_FALSE(Scheme::parse(bad, &why)) << bad;
    EXPECT_EQ(why, UriError::InvalidScheme) << bad;
  }
  UriError why{};
  EXPECT_FALSE(Scheme::parse(std::string(kMaxSchemeLen + 1, 'a'), &why));
  EXPECT_EQ(why, UriError::SchemeTooLong);
}

TEST(PathAndQuery, ChecksAPathAlone) {
  // A path may be left out if a "?" or "#" comes first: "?b" gives an empty path and the text
  // "/?b". An input with nothing at all is refused as PathMissing below.
  struct Case {
    const char* in;
    const char* path;
    const char* query;  // "-" without "?"
    const char* text;
  } ok[] = {
      {"/a?b", "/a", "b", "/a?b"}, {"?b", "", "b", "/?b"}, {"#f", "", "-", "/"},
      {"*", "*", "-", "*"},        {"/", "/", "-", "/"},
  };
  for (auto& c : ok) {
    auto p = PathAndQuery::parse(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->path, c.path) << c.in;
    EXPECT_EQ(p->has_query, std::string_view(c.query) != "-") << c.in;
    if (p->has_query) {
      EXPECT_EQ(p->query, c.query) << c.in;
    }
    EXPECT_EQ(text_of(p->text()), c.text) << c.in;
  }
  const std::pair<const char*, UriError> refused[] = {
      {"", UriError::PathMissing},
      {"h:443", UriError::PathNoSlash},
      {"a/b", UriError::PathNoSlash},
      {"/a b", UriError::InvalidUriChar},
  };
  for (auto [in, why] : refused) {
    UriError got{};
    EXPECT_FALSE(PathAndQuery::parse(in, &got)) << in;
    EXPECT_EQ(uri_error_text(got), uri_error_text(why)) << in;
  }
}

// The split of an origin-form target, eight bytes at a time, against a plain byte loop: every
// length across several words, with '?', '#' or a refused byte put at every place (and a
// second '?' or '#' after the first, which must not move the split).
TEST(Uri, OriginTargetsSplitAsAByteLoopDoes) {
  auto reference = [](std::string_view s, std::string_view* path, std::string_view* query,
                      bool* has_query) {
    // The whole input is scanned before any split, so a byte outside 0x21 to 0x7E is refused even
    // after a "#", in the part that would be dropped.
    for (unsigned char c : s)
      if (c < 0x21 || c > 0x7E) return false;
    // min() turns npos into the size, so without a "#" the target simply ends at its last byte.
    const std::size_t hash = std::min(s.find('#'), s.size());
    // Searches only before the "#", and a missing "?" gives mark == hash. For "/pp?p#" hash is 5
    // and mark is 3, so the path is "/pp" and the query is "p".
    const std::size_t mark = std::min(s.substr(0, hash).find('?'), hash);
    *path = s.substr(0, mark);
    *has_query = mark < hash;
    *query = *has_query ? s.substr(mark + 1, hash - mark - 1) : std::string_view();
    return true;
  };
  // 27 is three words of eight bytes plus three left over, so the special byte falls in full words
  // and in the tail. Its place starts at 1 because byte 0 must stay "/" for an origin target.
  for (std::size_t n = 1; n <= 27; ++n) {
    for (std::size_t at = 1; at < n; ++at) {
      for (char put : {'?', '#', ' ', '\x7f', '\x80', '\xff', '\t'}) {
        for (int second = 0; second < 3; ++second) {
          std::string t(n, 'p');
          t[0] = '/';
          t[at] = put;
          // Puts the second mark two places after the first, if it fits: pass 0 adds none, pass 1
          // a "?" and pass 2 a "#". After a "?", the "#" must still end the query.
          if (second && at + 2 < n) t[at + 2] = second == 1 ? '?' : '#';
          std::string_view want_path, want_query;
          bool want_has_query = false;
          const bool ok = reference(t, &want_path, &want_query, &want_has_query);
          auto u = Uri::parse(t);
          // Must be an ASSERT, since the parts are read through u below and there is no value if
          // the parse wrongly failed.
          ASSERT_EQ(u.has_value(), ok) << printable(t);
          if (!ok) continue;
          EXPECT_EQ(u->path(), want_path) << printable(t);
          EXPECT_EQ(u->has_query(), want_has_query) << printable(t);
          if (want_has_query) {
            EXPECT_EQ(u->query(), want_query) << printable(t);
          }
        }
      }
    }
  }
}

// ---- owning variants -------------------------------------------------------------------------

TEST(OwnedUri, CopyOutlivesTheInput) {
  // Declared outside the block so that it is read only after the input string has been destroyed.
  std::optional<OwnedUri> o;
  {
    std::string s = "HTTP://u@h:81/p?q";
    o = OwnedUri::copy(s);
    // Overwrites the characters at the same length, so a view left pointing into s would show "x"
    // instead of the parts.
    s.assign(s.size(), 'x');
  }
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->scheme(), "http");
  EXPECT_EQ((*o)->host(), "h");
  EXPECT_EQ((*o)->port(), 81);
  EXPECT_EQ(text_of((*o)->text()), "http://u@h:81/p?q");
  // The parts must stay readable through a move and then a copy. Both objects are read afterwards,
  // so copying must leave its source intact.
  OwnedUri moved = std::move(*o);
  OwnedUri copied = moved;
  EXPECT_EQ(copied->authority(), "u@h:81");
  EXPECT_EQ(moved->query(), "q");
}

TEST(OwnedUri, SharedParseDoesNotCopy) {
  Bytes src = Bytes::copy_from("/index.html?x");
  // The slice covers the 11 bytes of "/index.html" and ends just before "?x". The parser must stop
  // there, which is why has_query() is false although the next byte in the buffer is "?".
  auto o = OwnedUri::parse(src.slice(0, 11));
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->path().data(), reinterpret_cast<const char*>(src.data()));
  EXPECT_EQ((*o)->path(), "/index.html");
  EXPECT_FALSE((*o)->has_query());
  UriError why{};
  EXPECT_FALSE(OwnedUri::parse(Bytes::copy_from("h h"), &why));
  EXPECT_EQ(why, UriError::InvalidUriChar);
}

TEST(OwnedUri, BuildsFromParts) {
  // build() joins the parts as scheme, "://", authority and path, and bytes() holds the joined
  // text with the scheme already lower-cased.
  auto o = OwnedUri::build("HTTP", "h:3128", "/");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->bytes(), "http://h:3128/");
  EXPECT_EQ((*o)->form(), UriForm::Absolute);
  auto s = OwnedUri::build("socks5", "[::1]:1080", "/");
  ASSERT_TRUE(s);
  EXPECT_EQ(text_of((*s)->text()), "socks5://[::1]:1080/");

  // Each part is checked by itself, so none can spill into the next: "h/x" as authority is refused
  // rather than lending its "/x" to the path. The path must start with "/", so "*" is refused here
  // although PathAndQuery::parse takes it.
  const struct {
    const char* scheme;
    const char* authority;
    const char* path;
    UriError why;
  } refused[] = {
      {"", "h", "/", UriError::SchemeMissing},
      {"1x", "h", "/", UriError::InvalidScheme},
      {"http", "", "/", UriError::AuthorityMissing},
      {"http", "h/x", "/", UriError::InvalidUriChar},
      {"http", "u@", "/", UriError::InvalidAuthority},
      {"http", "h", "", UriError::PathMissing},
      {"http", "h", "*", UriError::PathNoSlash},
      {"http", "h", "x", UriError::PathNoSlash},
  };
  for (auto& c : refused) {
    UriError why{};
    EXPECT_FALSE(OwnedUri::build(c.scheme, c.authority, c.path, &why))
        << c.scheme << " " << c.authority << " " << c.path;
    EXPECT_EQ(uri_error_text(why), uri_error_text(c.why))
        << c.scheme << " " << c.authority << " " << c.path;
  }
  UriError why{};
  EXPECT_FALSE(OwnedUri::build("http", "h", "/" + std::string(kMaxUriLen - 8, 'a'), &why));
  EXPECT_EQ(why, UriError::TooLong);
}

}  // namespace
}  // namespace corvale::vocab
