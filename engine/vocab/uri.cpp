/*
 * Splits a URI or request target into scheme, authority, path and query without copying: parsing
 * checks the text and records offsets, and accessors cut views from the source, which must
 * therefore outlive them. Uri::parse picks one of four forms, then uses the same range helpers as
 * Authority::parse and PathAndQuery::parse. A refusal returns none and stores its reason through
 * `why`. UriText puts the normalised text together from views, joining neighbours so that an
 * already normal URI stays one piece. OwnedUri keeps a layout together with the bytes it refers
 * to.
 */
#include "engine/vocab/uri.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/base/invariant.h"
#include "engine/base/swar.h"

namespace corvale::vocab {

namespace {

// Character classes, one bit each.
enum : uint8_t {
  kScheme = 1 << 0,    // ALPHA / DIGIT / "+" / "-" / "."
  kRegName = 1 << 1,   // unreserved / sub-delims
  kUserinfo = 1 << 2,  // unreserved / sub-delims / ":" / "%" / "@"
  kAuthChar = 1 << 3,  // any byte an authority may hold: unreserved / sub-delims / ":@[]%"
  kPathChar = 1 << 4,  // visible ASCII
  kHex = 1 << 5,
  kUnreserved = 1 << 6,  // ALPHA / DIGIT / "-" / "." / "_" / "~"
};

// Runs at compile time. Bits are or-ed in, so a byte may gather classes from several lines: "-"
// gets kUnres from one and kScheme from another. Bytes that no line names, such as space and
// everything from 0x80 up, keep 0 and fail every class test.
constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  auto add = [&](std::string_view chars, uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  constexpr uint8_t kUnres = kUnreserved | kRegName | kUserinfo | kAuthChar;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kUnres | kScheme;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kUnres | kScheme;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kUnres | kScheme | kHex;
  add("abcdefABCDEF", kHex);
  add("-._~", kUnres);
  add("+-.", kScheme);
  add("!$&'()*+,;=", kRegName | kUserinfo | kAuthChar);
  add(":%@", kUserinfo | kAuthChar);
  // Brackets count as authority characters but belong to neither a name nor userinfo, so they are
  // refused anywhere but around an IP literal.
  add("[]", kAuthChar);
  for (int c = 0x21; c <= 0x7e; ++c) t[c] |= kPathChar;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

inline bool is(unsigned char c, uint8_t bits) noexcept { return (kClass[c] & bits) != 0; }
// Or-ing 0x20 folds upper case to lower, and the unsigned difference makes bytes below 'a' huge,
// so one compare covers both ends. 'Q' (0x51) becomes 'q' (0x71), giving 16, which is below 26.
inline bool is_alpha(unsigned char c) noexcept { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
inline bool is_digit(unsigned char c) noexcept { return static_cast<unsigned>(c - '0') < 10u; }

// True for an empty range, so a caller that needs at least one byte must test that itself. A byte
// passes if it has any one of `bits`.
bool all_of(std::string_view s, uint8_t bits) noexcept {
  for (unsigned char c : s)
    if (!is(c, bits)) return false;
  return true;
}

// `why` may be null. The false result lets a bool parser refuse in one statement; parsers that
// return an optional drop it with the comma operator.
bool fail(UriError* why, UriError e) noexcept {
  if (why) *why = e;
  return false;
}

// Case-insensitive equality with a lower-case ASCII literal.
bool equals_lower(std::string_view s, std::string_view lower) noexcept {
  // The fold is right only while `lower` holds nothing but letters, as "http" and "https" do.
  // Against a literal "-" the control byte 0x0D would match too, since 0x0D | 0x20 is 0x2D.
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) | 0x20) != static_cast<unsigned char>(lower[i]))
      return false;
  return true;
}

SchemeKind classify_scheme(std::string_view s) noexcept {
  if (equals_lower(s, "http")) return SchemeKind::Http;
  if (equals_lower(s, "https")) return SchemeKind::Https;
  return SchemeKind::Other;
}

// A digit, "+", "-" or "." is allowed only after the first letter. Characters are judged before
// length, so an over-long scheme with a bad byte reports InvalidScheme.
bool check_scheme(std::string_view s, UriError* why) noexcept {
  if (s.empty() || !is_alpha(static_cast<unsigned char>(s[0])) || !all_of(s, kScheme))
    return fail(why, UriError::InvalidScheme);
  if (s.size() > kMaxSchemeLen) return fail(why, UriError::SchemeTooLong);
  return true;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros (RFC 3986 3.2.2).
bool is_ipv4(std::string_view s) noexcept {
  // Each turn reads one part of at most three digits, so v stays below 1000. A fourth digit is
  // left unread and then refused, because a "." or the end must stand there.
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && is_digit(static_cast<unsigned char>(s[i])) && i - start < 3)
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    std::size_t n = i - start;
    // "0" passes with n = 1, while "010" has n = 3 and a leading zero and is refused.
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return false;
    // The fourth part must also end the text: "1.2.3.4.5" stops here with i = 7 of 9.
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// IPv6address of RFC 3986 3.2.2: eight 16-bit groups, the last two possibly as an IPv4
// address, at most one "::" standing for one or more zero groups.
bool is_ipv6(std::string_view s) noexcept {
  int groups = 0;
  bool elided = false;
  std::size_t i = 0;
  // A leading "::" is taken before the loop, which expects a group in front of each colon. "::"
  // alone is a whole address; a single leading ":" is refused.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    elided = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    // Reads up to five hex digits, one more than a group may have, so that the n > 4 test can see
    // an over-long group.
    std::size_t start = i;
    while (i < s.size() && is(static_cast<unsigned char>(s[i]), kHex) && i - start < 5) ++i;
    std::size_t n = i - start;
    // The scan above has already passed the first decimal part, so the IPv4 check starts again
    // from `start`.
    if (i < s.size() && s[i] == '.') {
      // The IPv4 tail: it must end the address and take the place of two groups.
      if (!is_ipv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    // n is 0 when a colon stands where a group should, as in ":::" or "1:::2".
    if (n == 0 || n > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // A colon right after the one just passed makes "::". It may end the address, as in "1::", but
    // may not occur twice.
    if (i < s.size() && s[i] == ':') {
      if (elided) return false;
      elided = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing ":"
    }
  }
  return elided ? groups <= 7 : groups == 8;
}

// The inside of an IP literal: IPv6address [ "%25" zone ] (RFC 6874) or IPvFuture.
bool is_ip_literal_body(std::string_view s) noexcept {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    // In "v1.a:b" the hex digits end at i = 2, where the "." must stand with at least one
    // character after it.
    std::size_t i = 1;
    while (i < s.size() && is(static_cast<unsigned char>(s[i]), kHex)) ++i;
    if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
    for (unsigned char c : s.substr(i + 1))
      if (!is(c, kRegName) && c != ':') return false;
    return true;
  }
  std::size_t pct = s.find('%');
  if (pct == std::string_view::npos) return is_ipv6(s);
  if (!is_ipv6(s.substr(0, pct))) return false;
  // "fe80::1%25eth0" splits into the address "fe80::1" and the zone "%25eth0". The minimum of four
  // bytes is the "%25" and one character of zone name.
  std::string_view zone = s.substr(pct);
  if (zone.size() < 4 || zone.substr(0, 3) != "%25") return false;
  for (std::size_t i = 3; i < zone.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(zone[i]);
    if (c == '%') {
      // An escape inside the zone needs both its hex digits, so one cut off at the end, such as
      // "%4", is refused before anything past the end is read.
      if (i + 2 >= zone.size() || !is(static_cast<unsigned char>(zone[i + 1]), kHex) ||
          !is(static_cast<unsigned char>(zone[i + 2]), kHex))
        return false;
      i += 2;
    } else if (!is(c, kUnreserved)) {
      return false;
    }
  }
  return true;
}

// Parses the authority [off, off + len) of `src` into `l`. `src` must already be known to hold
// only authority characters in that range.
bool parse_authority_at(std::string_view src, uint32_t off, uint32_t len, AuthorityLayout& l,
                        UriError* why) noexcept {
  // Searches run within `a`, but the recorded offsets count from the start of `src`. For "u@h:80"
  // at off 7: at = 1, hp = 2, host_off = 9, host_len = 1, port_off = 11 and port_len = 2. After a
  // failure `l` may be half filled and must not be used.
  std::string_view a = src.substr(off, len);
  l = AuthorityLayout{};
  l.off = off;
  l.len = len;
  // The last "@" ends the userinfo, so "a@b@h" has userinfo "a@b" and host "h". Splitting at the
  // first would leave an "@" in the host, which kRegName refuses.
  std::size_t at = a.rfind('@');
  std::size_t hp = 0;  // start of host and port within a
  if (at != std::string_view::npos) {
    if (!all_of(a.substr(0, at), kUserinfo)) return fail(why, UriError::InvalidAuthority);
    l.has_userinfo = true;
    hp = at + 1;
  }
  std::string_view rest = a.substr(hp);
  std::size_t host_len;
  // A bracketed host is cut at "]" before any search for ":", because an IPv6 address has colons
  // of its own. The brackets stay part of the host range.
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos || !is_ip_literal_body(rest.substr(1, close - 1)))
      return fail(why, UriError::InvalidAuthority);
    host_len = close + 1;
  } else {
    host_len = rest.find(':');
    if (host_len == std::string_view::npos) host_len = rest.size();
    // Also refuses the empty host, so an "@" cannot end the authority.
    if (host_len == 0 || !all_of(rest.substr(0, host_len), kRegName))
      return fail(why, UriError::InvalidAuthority);
  }
  l.host_off = off + static_cast<uint32_t>(hp);
  l.host_len = static_cast<uint32_t>(host_len);
  std::string_view tail = rest.substr(host_len);
  if (tail.empty()) return true;
  // Only a bracketed host can get here with something other than ":", as in "[::1]x"; the other
  // branch stops at a colon or at the end.
  if (tail[0] != ':') return fail(why, UriError::InvalidAuthority);
  std::string_view digits = tail.substr(1);
  // Also set for "h:", where port_len is 0 and l.port keeps the value it had from
  // AuthorityLayout{}.
  l.has_port = true;
  l.port_off = l.host_off + l.host_len + 1;
  l.port_len = static_cast<uint32_t>(digits.size());
  // A second ":" is a malformed authority (an IPv6 address without brackets, say), not a port.
  if (digits.find(':') != std::string_view::npos) return fail(why, UriError::InvalidAuthority);
  uint32_t v = 0;
  for (unsigned char c : digits) {
    if (!is_digit(c)) return fail(why, UriError::InvalidPort);
    v = v * 10 + (c - '0');
    // Tested after each digit, so v is at most 65535 before the next step and 65535 * 10 + 9 still
    // fits. Leading zeros are accepted, however many.
    if (v > 65535) return fail(why, UriError::InvalidPort);
  }
  if (!digits.empty()) l.port = static_cast<int32_t>(v);
  return true;
}

// One pass over the path, query and fragment of a target, eight bytes at a time: whether every
// byte is visible ASCII (0x21 to 0x7E), and where the first '?' and the first '#' stand (n when
// there is none). A word holding a byte outside ASCII fails the check, so the match tests below
// need only be right for ASCII words; the lowest byte they mark is always a true match.
struct TargetScan {
  bool visible;
  std::size_t question, hash;
};

TargetScan scan_target(const char* p, std::size_t n) noexcept {
  // Faults are gathered over the whole text and judged once at the end, which keeps an early exit
  // out of the loop.
  uint64_t bad = 0;
  TargetScan s{false, n, n};
  auto word = [&](uint64_t w, std::size_t at) {
    bad |= (w & swar::kHigh) | swar::any_below(w, 0x21) | swar::any_equal(w, 0x7F);
    const uint64_t q = swar::any_equal(w, '?'), h = swar::any_equal(w, '#');
    if ((q | h) == 0) return;
    // A real position is below n, so a value still equal to n means not found yet, and later words
    // cannot overwrite the first match. The lowest marked bit divided by 8 is the byte's place in
    // the word: bit 23 in the word at 8 gives 8 + 2 = 10.
    if (q && s.question == n) s.question = at + static_cast<std::size_t>(__builtin_ctzll(q)) / 8;
    if (h && s.hash == n) s.hash = at + static_cast<std::size_t>(__builtin_ctzll(h)) / 8;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) word(swar::load(p + i), i);
  if (i < n) {
    // The missing bytes stand in as a visible byte that is neither '?' nor '#'.
    const std::size_t k = n - i;
    // k is 1 to 7 here, so the shift is 8 to 56 bits and stays defined. For n = 13 the loop takes
    // one word and k = 5.
    word(swar::load_partial(p + i, k) | (swar::kOnes * 'a' << (8 * k)), i);
  }
  s.visible = bad == 0;
  return s;
}

// Reads path, query and fragment from `pos` to the end of `src`, which must start with "/",
// "?" or "#" (or be at the end). Every byte of all three is visible ASCII; the path ends at the
// first "?" or "#", the query at the first "#", and the fragment is checked, then dropped.
bool parse_path_query_at(std::string_view src, uint32_t pos, uint32_t& path_off,
                         uint32_t& path_len, uint32_t& query_off, uint32_t& query_len,
                         bool& has_query, UriError* why) noexcept {
  const std::string_view rest = src.substr(pos);
  const TargetScan t = scan_target(rest.data(), rest.size());
  if (!t.visible) return fail(why, UriError::InvalidUriChar);
  // Both positions are n when absent, so the smaller one ends the path in every case.
  const std::size_t mark = std::min(t.question, t.hash);
  path_off = pos;
  path_len = static_cast<uint32_t>(mark);
  // A "?" after the "#" belongs to the fragment: in "/a#b?c" the hash is at 2 and the question
  // mark at 4, so there is no query.
  has_query = t.question < t.hash;
  // For "/a?b#c" at pos 0, mark is 2, the query starts at 3 and its length is 4 - 2 - 1 = 1.
  // Without a query the offset is the end of the path and the length 0.
  query_off = pos + static_cast<uint32_t>(has_query ? mark + 1 : mark);
  query_len = has_query ? static_cast<uint32_t>(t.hash - mark - 1) : 0;
  return true;
}

}  // namespace

std::string_view uri_error_text(UriError e) noexcept {
  switch (e) {
    case UriError::InvalidUriChar: return "invalid uri character";
    case UriError::InvalidScheme: return "invalid scheme";
    case UriError::InvalidAuthority: return "invalid authority";
    case UriError::InvalidPort: return "invalid port";
    case UriError::InvalidFormat: return "invalid format";
    case UriError::SchemeMissing: return "scheme missing";
    case UriError::AuthorityMissing: return "authority missing";
    case UriError::PathMissing: return "path missing";
    case UriError::PathNoSlash: return "path does not start with slash";
    case UriError::TooLong: return "uri too long";
    case UriError::Empty: return "empty string";
    case UriError::SchemeTooLong: return "scheme too long";
  }
  CV_UNREACHABLE("unknown UriError");
}

// ---- UriText -----------------------------------------------------------------------------

void UriText::push(std::string_view piece) noexcept {
  // Empty pieces must not take a slot, or an empty query would keep contiguous() from returning a
  // single view.
  if (piece.empty()) return;
  size_ += piece.size();
  if (n_ > 0) {
    Piece& last = pieces_[n_ - 1];
    // Joins a piece that starts where the last one ends in memory. This is why callers take "?"
    // and "://" from the source text and not from literals.
    if (last.data + last.size == piece.data()) {
      last.size += piece.size();
      return;
    }
  }
  // Uri::text pushes at most six parts: scheme, "://", authority, path, "?" and query. The last
  // two are neighbours in the source and join, which leaves five.
  CV_ASSERT(n_ < 5, "a URI text has at most five pieces");
  pieces_[n_++] = Piece{piece.data(), piece.size()};
}

// None means the text is in several pieces and has to be put together with write() or append_to().
std::optional<std::string_view> UriText::contiguous() const noexcept {
  if (n_ == 0) return std::string_view();
  if (n_ == 1) return at(0);
  return std::nullopt;
}

// `out` must have room for the sum of the piece sizes. No terminator is written; the result points
// just past the last byte.
char* UriText::write(char* out) const noexcept {
  for (uint8_t i = 0; i < n_; ++i) {
    std::memcpy(out, pieces_[i].data, pieces_[i].size);
    out += pieces_[i].size;
  }
  return out;
}

void UriText::append_to(BytesMut& out) const noexcept {
  // size_ is the sum of all pushed sizes, so write() fills exactly the bytes that are then
  // committed.
  unsigned char* p = out.prepare(size_);
  write(reinterpret_cast<char*>(p));
  out.commit(size_);
}

// ---- components ----------------------------------------------------------------------------

std::optional<Authority> Authority::parse(std::string_view text, UriError* why) noexcept {
  if (text.empty()) return fail(why, UriError::Empty), std::nullopt;
  if (text.size() > kMaxUriLen) return fail(why, UriError::TooLong), std::nullopt;
  // Meets the precondition of parse_authority_at and keeps two errors apart: "a b" is
  // InvalidUriChar, while "a[b" has legal characters in the wrong place and is InvalidAuthority.
  if (!all_of(text, kAuthChar)) return fail(why, UriError::InvalidUriChar), std::nullopt;
  Authority a;
  a.src_ = text;
  if (!parse_authority_at(text, 0, static_cast<uint32_t>(text.size()), a.l_, why))
    return std::nullopt;
  return a;
}

std::string_view Authority::userinfo() const noexcept {
  if (!l_.has_userinfo) return {};
  // The "@" sits at host_off - 1 and is left out: "u@h" has off 0 and host_off 2, giving length 1.
  return src_.substr(l_.off, l_.host_off - 1 - l_.off);
}

std::optional<Scheme> Scheme::parse(std::string_view text, UriError* why) noexcept {
  if (!check_scheme(text, why)) return std::nullopt;
  Scheme s;
  s.kind = classify_scheme(text);
  // For http and https the text is a literal in lower case, independent of the input; any other
  // scheme still refers to `text` as written.
  s.text = s.kind == SchemeKind::Http    ? std::string_view("http")
           : s.kind == SchemeKind::Https ? std::string_view("https")
                                         : text;
  return s;
}

std::optional<PathAndQuery> PathAndQuery::parse(std::string_view text, UriError* why) noexcept {
  if (text.empty()) return fail(why, UriError::PathMissing), std::nullopt;
  if (text.size() > kMaxUriLen) return fail(why, UriError::TooLong), std::nullopt;
  PathAndQuery p;
  // Has to come before the first-byte test, which would refuse "*".
  if (text == "*") {
    p.path = text;
    return p;
  }
  if (text[0] != '/' && text[0] != '?' && text[0] != '#')
    return fail(why, UriError::PathNoSlash), std::nullopt;
  uint32_t po, pl, qo, ql;
  if (!parse_path_query_at(text, 0, po, pl, qo, ql, p.has_query, why)) return std::nullopt;
  p.path = text.substr(po, pl);
  p.query = text.substr(qo, ql);
  return p;
}

UriText PathAndQuery::text() const noexcept {
  UriText t;
  // A text such as "?a" parses with an empty path, which is written out as "/", giving "/?a".
  t.push(path.empty() ? std::string_view("/") : path);
  if (has_query) {
    // The "?" sits right before the query in the parsed text.
    t.push(std::string_view(query.data() - 1, 1));
    t.push(query);
  }
  return t;
}

// ---- Uri -----------------------------------------------------------------------------------

std::optional<Uri> Uri::parse(std::string_view s, UriError* why) noexcept {
  if (s.empty()) return fail(why, UriError::Empty), std::nullopt;
  if (s.size() > kMaxUriLen) return fail(why, UriError::TooLong), std::nullopt;
  Uri u;
  u.src_ = s.data();
  u.len_ = static_cast<uint32_t>(s.size());
  const uint32_t n = u.len_;

  if (s == "*") {
    u.form_ = UriForm::Asterisk;
    u.path_len_ = 1;
    // The query offset is set to the end of the one-byte path, as for a path without a query.
    u.query_off_ = 1;
    return u;
  }
  if (s[0] == '/') {
    u.form_ = UriForm::Origin;
    if (!parse_path_query_at(s, 0, u.path_off_, u.path_len_, u.query_off_, u.query_len_,
                             u.has_query_, why))
      return std::nullopt;
    return u;
  }

  std::size_t delim = s.find_first_of(":/?#");
  bool has_scheme = delim != std::string_view::npos && s[delim] == ':' &&
                    s.substr(delim + 1, 2) == "//";
  if (!has_scheme) {
    // Authority form: the whole text is one authority.
    if (s.find_first_of("/?#") != std::string_view::npos)
      return fail(why, UriError::InvalidFormat), std::nullopt;
    if (!all_of(s, kAuthChar)) return fail(why, UriError::InvalidUriChar), std::nullopt;
    if (!parse_authority_at(s, 0, n, u.auth_, why)) return std::nullopt;
    u.form_ = UriForm::Authority;
    // Places an empty path and query at the end of the text, so raw_path_and_query() gives an
    // empty view.
    u.path_off_ = u.query_off_ = n;
    return u;
  }

  std::string_view scheme = s.substr(0, delim);
  if (scheme.empty()) return fail(why, UriError::SchemeMissing), std::nullopt;
  if (!check_scheme(scheme, why)) return std::nullopt;
  u.form_ = UriForm::Absolute;
  u.scheme_ = classify_scheme(scheme);
  u.scheme_len_ = static_cast<uint32_t>(delim);

  const uint32_t auth_off = static_cast<uint32_t>(delim + 3);
  std::size_t auth_end = s.find_first_of("/?#", auth_off);
  if (auth_end == std::string_view::npos) auth_end = n;
  const uint32_t auth_len = static_cast<uint32_t>(auth_end) - auth_off;
  if (auth_len == 0) return fail(why, UriError::AuthorityMissing), std::nullopt;
  if (!all_of(s.substr(auth_off, auth_len), kAuthChar))
    return fail(why, UriError::InvalidUriChar), std::nullopt;
  if (!parse_authority_at(s, auth_off, auth_len, u.auth_, why)) return std::nullopt;
  // auth_end is at "/", "?", "#" or the end of the text, as the helper requires. With nothing left
  // the path is empty, and text() supplies a "/".
  if (!parse_path_query_at(s, static_cast<uint32_t>(auth_end), u.path_off_, u.path_len_,
                           u.query_off_, u.query_len_, u.has_query_, why))
    return std::nullopt;
  return u;
}

std::string_view Uri::scheme() const noexcept {
  switch (scheme_) {
    case SchemeKind::None: return {};
    case SchemeKind::Http: return "http";
    case SchemeKind::Https: return "https";
    case SchemeKind::Other: return slice(0, scheme_len_);
  }
  CV_UNREACHABLE("unknown SchemeKind");
}

Authority Uri::authority_parts() const noexcept {
  Authority a;
  // The offsets in auth_ count from the start of the whole URI, so the view must be the full
  // source and not just the authority's slice.
  a.src_ = source();
  a.l_ = auth_;
  return a;
}

std::string_view Uri::raw_path_and_query() const noexcept {
  // One range covers path, "?" and query as written. It stops before a fragment, and an empty path
  // stays empty here, unlike in path_and_query().
  uint32_t end = has_query_ ? query_off_ + query_len_ : path_off_ + path_len_;
  return slice(path_off_, end - path_off_);
}

UriText Uri::path_and_query() const noexcept {
  UriText t;
  if (form_ == UriForm::Authority) return t;
  // The asterisk form's path is "*", never empty.
  t.push(path_len_ ? path() : std::string_view("/"));
  if (has_query_) {
    // Taken from the source, so that it joins both the path before it and the query after it.
    t.push(slice(query_off_ - 1, 1));
    t.push(query());
  }
  return t;
}

UriText Uri::text() const noexcept {
  if (form_ == UriForm::Authority) {
    UriText t;
    t.push(authority());
    return t;
  }
  if (form_ != UriForm::Absolute) return path_and_query();
  UriText t;
  std::string_view written = slice(0, scheme_len_);
  std::string_view canonical = scheme();
  // The scheme as written when it already is the canonical text, so that the common case stays
  // one slice of the input.
  t.push(written == canonical ? written : canonical);
  t.push(slice(scheme_len_, 3));  // "://"
  t.push(authority());
  UriText pq = path_and_query();
  for (std::size_t i = 0; i < pq.piece_count(); ++i) t.push(pq.piece(i));
  return t;
}

// ---- OwnedUri ------------------------------------------------------------------------------

std::optional<OwnedUri> OwnedUri::parse(Bytes src, UriError* why) noexcept {
  auto u = Uri::parse(src.view(), why);
  if (!u) return std::nullopt;
  OwnedUri o;
  // The parsed layout points into the storage of `src`, so this move must leave the bytes at the
  // same address.
  o.bytes_ = static_cast<Bytes&&>(src);
  o.uri_ = *u;
  return o;
}

std::optional<OwnedUri> OwnedUri::copy(std::string_view text, UriError* why) noexcept {
  auto u = Uri::parse(text, why);
  if (!u) return std::nullopt;
  OwnedUri o;
  o.bytes_ = Bytes::copy_from(text);
  o.uri_ = *u;
  // The layout is all offsets, so pointing src_ at the copy is enough and no second parse is
  // needed. Without this the result would refer to the caller's text.
  o.uri_.src_ = reinterpret_cast<const char*>(o.bytes_.data());
  return o;
}

std::optional<OwnedUri> OwnedUri::build(std::string_view scheme, std::string_view authority,
                                        std::string_view path_and_query,
                                        UriError* why) noexcept {
  // The empty tests here and below come before the part parsers, which would report an empty
  // scheme as InvalidScheme and an empty authority as Empty.
  if (scheme.empty()) return fail(why, UriError::SchemeMissing), std::nullopt;
  auto sc = Scheme::parse(scheme, why);
  if (!sc) return std::nullopt;
  if (authority.empty()) return fail(why, UriError::AuthorityMissing), std::nullopt;
  if (!Authority::parse(authority, why)) return std::nullopt;
  if (path_and_query.empty()) return fail(why, UriError::PathMissing), std::nullopt;
  // PathAndQuery::parse accepts "*", but after an authority the path has to begin with a slash.
  if (path_and_query == "*") return fail(why, UriError::PathNoSlash), std::nullopt;
  if (!PathAndQuery::parse(path_and_query, why)) return std::nullopt;
  // Each part may be within the limit while the sum is not, so the joined length is tested again
  // before anything is allocated.
  const std::size_t total = sc->text.size() + 3 + authority.size() + path_and_query.size();
  if (total > kMaxUriLen) return fail(why, UriError::TooLong), std::nullopt;
  BytesMut buf(total);
  buf.append(sc->text);
  buf.append("://");
  buf.append(authority);
  buf.append(path_and_query);
  Bytes b = buf.freeze();
  // Parsing the joined text yields offsets for the new buffer. A fragment in `path_and_query`
  // stays in the bytes but is outside the recorded ranges.
  auto o = OwnedUri::parse(b, why);
  CV_ASSERT(o.has_value(), "a URI built from checked parts parses");
  return o;
}

}  // namespace corvale::vocab
