// A configured proxy: its URI with the user information removed, and the credentials that the
// user information carried, in the form the proxy's scheme needs.
//
// Accepted settings: an absolute URI with the scheme http, https, socks4, socks4a, socks5 or
// socks5h (schemes in any letter case, RFC 3986 section 3.1), or an authority alone (host and
// port, optionally with user information), which means http. The URI keeps the scheme (in
// lower case), the host as written and the port when one was given, with the path "/"; path,
// query, fragment and user information are dropped. Anything else is no proxy: parsing never
// fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/base/bytes.h"
#include "engine/http1/headers.h"
#include "engine/vocab/uri.h"

namespace corvale::proxy {

struct ProxyAuth {
  enum class Kind : uint8_t {
    None,   // the setting had no user information
    Basic,  // http and https proxies: a Proxy-Authorization value
    Raw,    // SOCKS proxies: the user name and password themselves
  };
  Kind kind = Kind::None;
  http::FieldValue basic;  // Basic: "Basic " and the Base64 of "user:password"; sensitive
  Bytes user;              // Raw: UTF-8
  Bytes password;          // Raw: UTF-8; empty when the setting had none
};

struct Intercept {
  ProxyAuth auth;
  vocab::OwnedUri uri;  // scheme "://" host [ ":" port ] "/"

  // The URI as text.
  String uri_text() const noexcept;
};

// "Basic " followed by the Base64 of `user` ":" `password` (of `user` ":" without a password),
// flagged sensitive.
http::FieldValue basic_auth_value(std::string_view user,
                                  std::optional<std::string_view> password) noexcept;

// The proxy a setting names, or none (the empty string, a value that does not parse, no
// authority, an unsupported scheme).
std::optional<Intercept> parse_proxy_uri(std::string_view value) noexcept;

// A copy of `a`: a Basic value shares its bytes and keeps the sensitive flag.
ProxyAuth clone_proxy_auth(const ProxyAuth& a) noexcept;
Intercept clone_intercept(const Intercept& i) noexcept;

}  // namespace corvale::proxy
