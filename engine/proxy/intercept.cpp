/*
 * Parses a proxy setting into a bare URI and separate credentials. The scheme is settled first,
 * because it decides both the text of the rebuilt URI and whether the credentials become a Basic
 * header value or raw bytes. The user information is then split, decoded and stored, and the URI
 * is put together anew from scheme, host and port. Any step that fails makes the whole setting
 * count as no proxy.
 */
#include "engine/proxy/intercept.h"

#include "engine/proxy/codings.h"

namespace corvale::proxy {

namespace {

enum class AuthForm : uint8_t { Basic, Raw };

struct SchemeChoice {
  std::string_view text;  // as the URI shows it
  AuthForm form;
};

std::optional<SchemeChoice> choose_scheme(const vocab::Uri& u) noexcept {
  switch (u.scheme_kind()) {
    case vocab::SchemeKind::None:
      return SchemeChoice{"http", AuthForm::Basic};
    case vocab::SchemeKind::Http:
      return SchemeChoice{"http", AuthForm::Basic};
    case vocab::SchemeKind::Https:
      return SchemeChoice{"https", AuthForm::Basic};
    case vocab::SchemeKind::Other:
      break;
  }
  // The result refers to this static table rather than to the parsed URI, so its text is in lower
  // case and outlives `u`.
  static constexpr std::string_view kSocks[] = {"socks4", "socks4a", "socks5", "socks5h"};
  for (std::string_view s : kSocks)
    if (ascii_iequal(u.scheme(), s)) return SchemeChoice{s, AuthForm::Raw};
  return std::nullopt;
}

// Percent-decoded, then read as UTF-8 with ill-formed bytes replaced.
String decode_userinfo_part(std::string_view s) noexcept {
  // Escapes must be undone before the UTF-8 check, since one character may be spread over several
  // of them: "%C3%A9" becomes the two bytes of a single character.
  String raw = percent_decode(s);
  String out;
  out.reserve(raw.size());
  append_utf8_lossy(raw, out);
  return out;
}

ProxyAuth auth_from_userinfo(std::string_view userinfo, AuthForm form) noexcept {
  // The split is at the first colon and comes before decoding, so an escaped colon stays in its
  // part: "a%3Ab:c" gives the user "a:b" and the password "c". Later colons belong to the
  // password. Without a colon, substr takes the whole text as the user.
  std::size_t colon = userinfo.find(':');
  String user = decode_userinfo_part(userinfo.substr(0, colon));
  std::optional<String> password;
  if (colon != std::string_view::npos) password = decode_userinfo_part(userinfo.substr(colon + 1));
  ProxyAuth a;
  if (form == AuthForm::Basic) {
    a.kind = ProxyAuth::Kind::Basic;
    a.basic = basic_auth_value(user, password ? std::optional<std::string_view>(*password)
                                              : std::nullopt);
  } else {
    a.kind = ProxyAuth::Kind::Raw;
    a.user = Bytes::copy_from(user);
    if (password) a.password = Bytes::copy_from(*password);
  }
  return a;
}

}  // namespace

String Intercept::uri_text() const noexcept {
  vocab::UriText t = uri->text();
  String s(t.size(), '\0');
  t.write(s.data());
  return s;
}

http::FieldValue basic_auth_value(std::string_view user,
                                  std::optional<std::string_view> password) noexcept {
  String plain(user);
  plain.push_back(':');
  if (password) plain.append(*password);
  String v("Basic ");
  append_base64(plain, v);
  return http::FieldValue(Bytes::copy_from(v), true);
}

std::optional<Intercept> parse_proxy_uri(std::string_view value) noexcept {
  std::optional<vocab::Uri> u = vocab::Uri::parse(value);
  // The credentials, host and port are all read from the authority, so a URI without one names no
  // proxy.
  if (!u || !u->has_authority()) return std::nullopt;
  std::optional<SchemeChoice> scheme = choose_scheme(*u);
  if (!scheme) return std::nullopt;
  vocab::Authority a = u->authority_parts();
  Intercept out;
  if (a.has_userinfo()) out.auth = auth_from_userinfo(a.userinfo(), scheme->form);
  // The host and port only; an empty port ("h:") is no port.
  String hostport(a.host());
  if (!a.port_text().empty()) {
    hostport.push_back(':');
    hostport.append(a.port_text());
  }
  std::optional<vocab::OwnedUri> built = vocab::OwnedUri::build(scheme->text, hostport, "/");
  if (!built) return std::nullopt;
  out.uri = *built;
  return out;
}

ProxyAuth clone_proxy_auth(const ProxyAuth& a) noexcept {
  ProxyAuth c;
  c.kind = a.kind;
  c.basic = http::FieldValue(a.basic.bytes, a.basic.sensitive);
  c.user = a.user;
  c.password = a.password;
  return c;
}

// Lets one fallback setting serve two schemes, each with an Intercept of its own.
Intercept clone_intercept(const Intercept& i) noexcept {
  Intercept c;
  c.auth = clone_proxy_auth(i.auth);
  c.uri = i.uri;
  return c;
}

}  // namespace corvale::proxy
