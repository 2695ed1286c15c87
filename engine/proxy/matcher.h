// Proxy selection for a destination URL: one proxy for http destinations, one for https, both
// defaulting to a fallback, and a bypass list. Built once from the proxy environment variables
// or from explicit values; immutable afterwards, so any number of threads may consult it.
#pragma once

#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/proxy/intercept.h"
#include "engine/proxy/no_proxy.h"

namespace corvale::proxy {

// The inputs of a matcher; the empty string means unset.
struct ProxySettings {
  String all, http, https, no;
  // A CGI context (REQUEST_METHOD set): a client's "Proxy:" request header reaches the script
  // as HTTP_PROXY, so no proxy variable can be trusted there.
  bool is_cgi = false;
};

// One variable pair of the environment: the upper-case variable when it is set and valid
// UTF-8 (empty included, which hides the lower-case one), else the lower-case one under the
// same test, else "". Absent variables are passed as none.
std::string_view pick_env_value(std::optional<std::string_view> upper,
                                std::optional<std::string_view> lower) noexcept;

struct Matcher {
  NoProxyRules rules;
  std::optional<Intercept> http;   // for destinations with the scheme http
  std::optional<Intercept> https;  // for destinations with the scheme https

  // The proxy for `url`, or null: on a bypass, for a scheme other than http and https (or
  // none), without a host, for a URL that does not parse, and when no proxy is set for the
  // scheme. The result lives as long as the matcher.
  const Intercept* select(std::string_view url) const noexcept;
};

Matcher build_matcher(const ProxySettings& s) noexcept;

}  // namespace corvale::proxy
