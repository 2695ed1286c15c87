/*
 * Parses a bypass list into address rules and name rules, then tests hosts against them. An entry
 * that reads as an address or a network becomes an address rule; everything else that is not empty
 * is kept as a name. A host is sorted by the same address parser, so it is compared with one of
 * the two lists, unless a lone "*" has already settled the answer.
 */
#include "engine/proxy/no_proxy.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/proxy/codings.h"

namespace corvale::proxy {

namespace {

// A prefix of 1 to `max_digits` decimal digits, not above `max`.
std::optional<uint8_t> parse_prefix(std::string_view s, std::size_t max_digits, unsigned max) {
  // The limit on digits also keeps `v` at 999 or less, so the sum cannot overflow before it is
  // compared with `max`.
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint8_t>(v);
}

std::optional<IpRule> parse_ip_rule(std::string_view entry) {
  std::size_t slash = entry.find('/');
  std::optional<IpAddr> a = IpAddr::parse(entry.substr(0, slash));
  if (!a) return std::nullopt;
  IpRule r;
  r.addr = *a;
  if (slash == std::string_view::npos) return r;
  bool v4 = a->family == IpFamily::V4;
  std::optional<uint8_t> p = parse_prefix(entry.substr(slash + 1), v4 ? 2 : 3, v4 ? 32 : 128);
  if (!p) return std::nullopt;
  r.kind = IpRule::Kind::Cidr;
  r.prefix = *p;
  return r;
}

bool domain_matches(std::string_view host, std::string_view rule) {
  if (ascii_iequal(host, rule)) return true;
  if (rule.starts_with('.') && ascii_iequal(host, rule.substr(1))) return true;
  if (rule.size() <= host.size()) {
    std::size_t split = host.size() - rule.size();
    // A split inside a multi-byte character is no suffix of the host's text.
    bool boundary = split == host.size() || (static_cast<unsigned char>(host[split]) & 0xC0) != 0x80;
    // For the rule "a.test", the host "sub.a.test" splits at 4 with a dot before it and matches;
    // "nota.test" splits at 3 after a "t" and does not.
    if (boundary && ascii_iequal(host.substr(split), rule))
      return rule.starts_with('.') || (split > 0 && host[split - 1] == '.');
  }
  return false;
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) noexcept {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf || std::memchr(text.data(), 0, text.size()))
    return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddr a;
  if (inet_pton(AF_INET, buf, a.bytes) == 1) return a;
  if (inet_pton(AF_INET6, buf, a.bytes) == 1) {
    a.family = IpFamily::V6;
    return a;
  }
  return std::nullopt;
}

bool operator==(const IpAddr& a, const IpAddr& b) noexcept {
  // An IPv4 address uses just the first four bytes, so the others are left out of the comparison.
  std::size_t n = a.family == IpFamily::V4 ? 4 : 16;
  return a.family == b.family && std::memcmp(a.bytes, b.bytes, n) == 0;
}

bool IpRule::matches(const IpAddr& host) const noexcept {
  if (host.family != addr.family) return false;
  if (kind == Kind::Exact) return host == addr;
  // Whole bytes are compared first, then the leftover bits. A prefix of 20 gives 2 whole bytes and
  // 4 bits, with the mask 0xF0. A prefix of 0 compares nothing and matches every address of the
  // family.
  std::size_t full = prefix / 8;
  if (std::memcmp(host.bytes, addr.bytes, full) != 0) return false;
  unsigned rest = prefix % 8;
  // Needed for a prefix of 128 too, where `full` is 16 and bytes[full] would lie past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF00u >> rest);
  return (host.bytes[full] & mask) == (addr.bytes[full] & mask);
}

NoProxyRules NoProxyRules::parse(std::string_view list) noexcept {
  NoProxyRules rules;
  std::size_t pos = 0;
  // Position list.size() is still valid and yields an empty last entry, which is skipped; `pos`
  // then passes the end and the loop stops.
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view entry = trim_unicode_space(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (std::optional<IpRule> r = parse_ip_rule(entry)) {
      rules.ip_rules.push_back(*r);
      continue;
    }
    if (entry == "*") rules.any_host = true;
    rules.domain_rules.emplace_back(entry);
  }
  return rules;
}

bool NoProxyRules::matches(std::string_view host) const noexcept {
  if (any_host) return true;
  if (std::optional<IpAddr> a = IpAddr::parse(host)) {
    for (const IpRule& r : ip_rules)
      if (r.matches(*a)) return true;
    // An address host never falls through to the name rules.
    return false;
  }
  for (const String& rule : domain_rules)
    if (domain_matches(host, rule)) return true;
  return false;
}

}  // namespace corvale::proxy
