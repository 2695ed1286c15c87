// The bypass (NO_PROXY) list: comma-separated host names, IP addresses and CIDR networks.
//
// Address entries match address hosts only, of the same family (an IPv4 entry never matches an
// IPv4-mapped IPv6 host). Name entries match name hosts, ASCII case-insensitively: the host
// itself, or any host below it ("a.test" and ".a.test" both cover "a.test" and "sub.a.test",
// not "nota.test"). Entries are taken as written otherwise: no wildcard but a lone "*", no port
// removal, no trailing-dot folding. An entry of exactly "*" bypasses every host, addresses
// included. An entry that fits no form matches nothing; parsing never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"

namespace corvale::proxy {

enum class IpFamily : uint8_t { V4, V6 };

struct IpAddr {
  IpFamily family = IpFamily::V4;
  uint8_t bytes[16] = {};  // network order; the first 4 for IPv4

  // An address as the C library's inet_pton reads it (IPv4 dotted quad, or IPv6 text; no
  // brackets, no port, no zone).
  static std::optional<IpAddr> parse(std::string_view text) noexcept;
  friend bool operator==(const IpAddr& a, const IpAddr& b) noexcept;
};

struct IpRule {
  enum class Kind : uint8_t { Exact, Cidr };
  Kind kind = Kind::Exact;
  IpAddr addr;         // as written: the host bits of a network are kept, and ignored
  uint8_t prefix = 0;  // Cidr: 0..32 (IPv4) or 0..128 (IPv6)

  bool matches(const IpAddr& host) const noexcept;
};

struct NoProxyRules {
  Vec<IpRule> ip_rules;       // in list order
  Vec<String> domain_rules;   // trimmed, letter case as written, in list order
  bool any_host = false;      // an entry of exactly "*"

  static NoProxyRules parse(std::string_view list) noexcept;
  // Whether `host` (no brackets, no port) is bypassed.
  bool matches(std::string_view host) const noexcept;
};

}  // namespace corvale::proxy
