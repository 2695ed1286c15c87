/*
 * Builds the proxy choice from the settings and answers it per URL. A scheme's own setting wins
 * over the general one, and a setting that does not parse counts as absent. A lookup consults the
 * bypass rules before it looks at the scheme.
 */
#include "engine/proxy/matcher.h"

#include "engine/proxy/codings.h"
#include "engine/vocab/uri.h"

namespace corvale::proxy {

std::string_view pick_env_value(std::optional<std::string_view> upper,
                                std::optional<std::string_view> lower) noexcept {
  if (upper && is_valid_utf8(*upper)) return *upper;
  if (lower && is_valid_utf8(*lower)) return *lower;
  return {};
}

Matcher build_matcher(const ProxySettings& s) noexcept {
  Matcher m;
  // An empty matcher has no proxy for either scheme, so select returns null for every URL.
  if (s.is_cgi) return m;
  std::optional<Intercept> fallback = parse_proxy_uri(s.all);
  m.http = parse_proxy_uri(s.http);
  if (!m.http && fallback) m.http = clone_intercept(*fallback);
  m.https = parse_proxy_uri(s.https);
  // The fallback is moved from here, so the copy for http has to be made before this line.
  if (!m.https) m.https = static_cast<std::optional<Intercept>&&>(fallback);
  m.rules = NoProxyRules::parse(s.no);
  return m;
}

const Intercept* Matcher::select(std::string_view url) const noexcept {
  std::optional<vocab::Uri> u = vocab::Uri::parse(url);
  if (!u || !u->has_authority()) return nullptr;
  std::string_view host = u->host();
  // "[::1]" becomes "::1", because the address parser behind the rules accepts no brackets.
  if (host.starts_with('[')) {
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
  }
  if (rules.matches(host)) return nullptr;
  switch (u->scheme_kind()) {
    case vocab::SchemeKind::Http:
      return http ? &*http : nullptr;
    case vocab::SchemeKind::Https:
      return https ? &*https : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace corvale::proxy
