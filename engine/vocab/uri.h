// The URI parser shared by every place that reads a URL or a request target.
//
// Grammar (RFC 3986 section 3, with the request-target forms of RFC 9112 section 3.2):
//
//   uri        = "*"                                    asterisk form
//              / path-query [ "#" fragment ]            origin form   (path starts with "/")
//              / scheme "://" authority path-query [ "#" fragment ]   absolute form
//              / authority                              authority form (no scheme, nothing after)
//   authority  = [ userinfo "@" ] host [ ":" port ]     split at the LAST "@"
//   host       = "[" ( IPv6address [ "%25" zone ] / IPvFuture ) "]" / reg-name
//   reg-name   = 1*( unreserved / sub-delims )          never empty
//   userinfo   = *( unreserved / sub-delims / ":" / "%" / "@" )
//   port       = *DIGIT, value 0..65535 (empty allowed: "h:" means the default port)
//   path-query = path [ "?" query ], both of visible ASCII (0x21..0x7E) except "?" / "#"
//                ending the path and "#" ending the query
//
// Percent signs are not decoded, and outside the host they are not checked for two hex digits
// after them: that is the business of whoever reads the component. Only ASCII is accepted, so
// every accepted text is also valid UTF-8. A fragment is accepted and dropped: it is part of
// neither the path nor the query, and the text forms below never contain it.
//
// The parsers work on views of the caller's bytes and never allocate. `OwnedUri` keeps the bytes
// alive (shared or copied once) for a caller that stores a parsed URI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/bytes.h"

namespace corvale::vocab {

// Why a text was refused. `uri_error_text` gives the fixed reason text of each.
enum class UriError : uint8_t {
  InvalidUriChar,    // "invalid uri character": a byte the component cannot hold
  InvalidScheme,     // "invalid scheme"
  InvalidAuthority,  // "invalid authority": misplaced "@", "[", "]", ":" or "%", empty host
  InvalidPort,       // "invalid port": not digits, or above 65535
  InvalidFormat,     // "invalid format": no scheme, not a path, and more than an authority
  SchemeMissing,     // "scheme missing"
  AuthorityMissing,  // "authority missing": a scheme with nothing between "//" and the path
  PathMissing,       // "path missing"
  PathNoSlash,       // "path does not start with slash"
  TooLong,           // "uri too long": more than kMaxUriLen bytes
  Empty,             // "empty string"
  SchemeTooLong,     // "scheme too long": more than kMaxSchemeLen bytes
};

// The reason text of `e`, as listed beside each enumerator.
std::string_view uri_error_text(UriError e) noexcept;

inline constexpr std::size_t kMaxUriLen = 65534;
inline constexpr std::size_t kMaxSchemeLen = 64;

enum class SchemeKind : uint8_t { None, Http, Https, Other };
enum class UriForm : uint8_t { Origin, Absolute, Authority, Asterisk };

// A text assembled from up to five pieces, without copying them. Pieces that lie side by side in
// memory are merged, so a text that is a plain slice of the parsed input is one piece.
class UriText {
 public:
  std::size_t size() const noexcept { return size_; }
  // The whole text as one view when it is a single piece (no copy needed), else none.
  std::optional<std::string_view> contiguous() const noexcept;
  // Writes the text to `out` (room for size() bytes) and returns the end of what was written.
  char* write(char* out) const noexcept;
  void append_to(BytesMut& out) const noexcept;
  // For tests and diagnostics: a view of the pieces, in order.
  std::size_t piece_count() const noexcept { return n_; }
  std::string_view piece(std::size_t i) const noexcept { return at(i); }

  void push(std::string_view piece) noexcept;  // internal to the parser

 private:
  // Only the first n_ pieces are ever read; the rest is left unwritten, so that making a text
  // (once per parsed request) stores no more than its pieces.
  struct Piece {
    const char* data;
    std::size_t size;
  };
  std::string_view at(std::size_t i) const noexcept { return {pieces_[i].data, pieces_[i].size}; }

  Piece pieces_[5];
  uint8_t n_ = 0;
  std::size_t size_ = 0;
};

// Offsets of an authority's parts, relative to the start of the text the authority lies in.
struct AuthorityLayout {
  uint32_t off = 0, len = 0;            // the whole authority, user information included
  uint32_t host_off = 0, host_len = 0;  // brackets of an IP literal included
  uint32_t port_off = 0, port_len = 0;  // the digits after ":"
  int32_t port = -1;                    // the port's value; -1 without one or when empty
  bool has_userinfo = false;            // an "@" is present; userinfo is [off, host_off - 1)
  bool has_port = false;                // a ":" follows the host
};

// A parsed authority (host and port, optionally with user information), as a view.
class Authority {
 public:
  // Parses `text` as an authority alone. Refusals: Empty for ""; InvalidUriChar for a byte that
  // no authority may hold ("/", "?", "#", space, controls, non-ASCII, ...); InvalidAuthority,
  // InvalidPort as in the grammar; TooLong for more than kMaxUriLen bytes. `why` (optional)
  // receives the reason.
  static std::optional<Authority> parse(std::string_view text, UriError* why = nullptr) noexcept;

  std::string_view text() const noexcept { return src_.substr(l_.off, l_.len); }
  bool has_userinfo() const noexcept { return l_.has_userinfo; }
  // The user information without its "@"; empty without one.
  std::string_view userinfo() const noexcept;
  // The host as written: letter case kept, an IP literal with its brackets.
  std::string_view host() const noexcept { return src_.substr(l_.host_off, l_.host_len); }
  // Whether a ":" follows the host; port_text() may then still be empty ("h:").
  bool has_port() const noexcept { return l_.has_port; }
  std::string_view port_text() const noexcept { return src_.substr(l_.port_off, l_.port_len); }
  // The port's value; none without a ":" or with an empty port text.
  std::optional<uint16_t> port() const noexcept {
    if (l_.port < 0) return std::nullopt;
    return static_cast<uint16_t>(l_.port);
  }

 private:
  friend class Uri;
  std::string_view src_;
  AuthorityLayout l_;
};

// A scheme checked on its own (the scheme argument of a request builder).
struct Scheme {
  SchemeKind kind = SchemeKind::None;
  std::string_view text;  // "http"/"https" for the standard schemes, else as written

  // ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ); http and https in any letter case are the
  // standard schemes. Refusals: InvalidScheme (empty, bad first byte, other bytes, ":"
  // included), then SchemeTooLong for more than kMaxSchemeLen bytes.
  static std::optional<Scheme> parse(std::string_view text, UriError* why = nullptr) noexcept;
};

// A path and query checked on their own ("*", or text starting with "/", "?" or "#").
struct PathAndQuery {
  std::string_view path;   // as written; empty when the text starts with "?" or "#"
  std::string_view query;  // without the "?"
  bool has_query = false;

  // Refusals: PathMissing for ""; PathNoSlash for anything but "*" that does not start with
  // "/", "?" or "#"; InvalidUriChar for a byte outside 0x21..0x7E; TooLong for more than
  // kMaxUriLen bytes. A fragment is dropped.
  static std::optional<PathAndQuery> parse(std::string_view text,
                                           UriError* why = nullptr) noexcept;
  // The path ("/" when empty), then "?" and the query when present.
  UriText text() const noexcept;
};

// A parsed URI or request target, as a view of the parsed text: valid while that text is.
class Uri {
 public:
  Uri() noexcept = default;

  // Parses `text` (see the grammar above). Refusals, checked in this order: Empty, TooLong;
  // then by form: SchemeMissing ("://" with nothing before it), InvalidScheme, SchemeTooLong,
  // AuthorityMissing, the authority's refusals, InvalidUriChar in the path, query or fragment;
  // InvalidFormat for a text without scheme that holds "/", "?" or "#" but does not start with
  // "/". `why` (optional) receives the reason. Does not allocate.
  static std::optional<Uri> parse(std::string_view text, UriError* why = nullptr) noexcept;

  UriForm form() const noexcept { return form_; }
  SchemeKind scheme_kind() const noexcept { return scheme_; }
  bool has_scheme() const noexcept { return scheme_ != SchemeKind::None; }
  // "http" or "https" (lower case whatever the input's case), another scheme as written, or "".
  std::string_view scheme() const noexcept;
  // Always true with a scheme, and for the authority form.
  bool has_authority() const noexcept { return auth_.len != 0; }
  // The authority text as written (user information included); "" without one.
  std::string_view authority() const noexcept { return slice(auth_.off, auth_.len); }
  // The authority's parts; only meaningful when has_authority().
  Authority authority_parts() const noexcept;
  std::string_view host() const noexcept { return slice(auth_.host_off, auth_.host_len); }
  bool has_port() const noexcept { return auth_.has_port; }
  std::string_view port_text() const noexcept { return slice(auth_.port_off, auth_.port_len); }
  std::optional<uint16_t> port() const noexcept {
    if (auth_.port < 0) return std::nullopt;
    return static_cast<uint16_t>(auth_.port);
  }
  // The path as written: "" for the authority form and for an absolute URI without a path,
  // "*" for the asterisk form.
  std::string_view path() const noexcept { return slice(path_off_, path_len_); }
  bool has_query() const noexcept { return has_query_; }
  // The query without its "?"; "" without one.
  std::string_view query() const noexcept { return slice(query_off_, query_len_); }
  // Path and query exactly as written (from the path's start to the query's end): may be empty,
  // or start with "?", for an absolute URI without a path.
  std::string_view raw_path_and_query() const noexcept;

  // The path ("/" when empty) and "?" with the query when present; "*" for the asterisk form,
  // "" for the authority form. This is what an HTTP/2 :path carries.
  UriText path_and_query() const noexcept;
  // The standard text form, the request-target of a request line:
  //   absolute:  scheme "://" authority path-or-"/" [ "?" query ]   (scheme as scheme() gives it)
  //   authority: the authority;  origin: path [ "?" query ];  asterisk: "*"
  // It is a plain slice of the input (one piece) unless the scheme had to be lower-cased, a "/"
  // had to be supplied, or a fragment dropped in the middle.
  UriText text() const noexcept;

  // The whole text that was parsed.
  std::string_view source() const noexcept { return std::string_view(src_, len_); }

 private:
  friend class OwnedUri;
  std::string_view slice(uint32_t off, uint32_t len) const noexcept {
    return std::string_view(src_ + off, len);
  }

  const char* src_ = "";
  uint32_t len_ = 0;
  UriForm form_ = UriForm::Origin;
  SchemeKind scheme_ = SchemeKind::None;
  bool has_query_ = false;
  uint32_t scheme_len_ = 0;  // the scheme starts the text
  AuthorityLayout auth_;
  uint32_t path_off_ = 0, path_len_ = 0;
  uint32_t query_off_ = 0, query_len_ = 0;
};

// A parsed URI that keeps its bytes alive. Copying shares the bytes.
class OwnedUri {
 public:
  OwnedUri() noexcept = default;

  // Parses `src` and keeps a reference to it (no copy). Refusals as Uri::parse.
  static std::optional<OwnedUri> parse(Bytes src, UriError* why = nullptr) noexcept;
  // Parses `text`; on success copies it once into a fresh block. Refusals as Uri::parse.
  static std::optional<OwnedUri> copy(std::string_view text, UriError* why = nullptr) noexcept;
  // Builds an absolute URI "scheme://authority" followed by `path_and_query`, each part
  // checked on its own first: SchemeMissing for an empty scheme, then Scheme::parse's refusals;
  // AuthorityMissing for an empty authority, then Authority::parse's; PathMissing for an empty
  // path-and-query, then PathAndQuery::parse's, PathNoSlash for "*" as well; TooLong when the
  // result exceeds kMaxUriLen. The standard schemes are written in lower case. One allocation.
  static std::optional<OwnedUri> build(std::string_view scheme, std::string_view authority,
                                       std::string_view path_and_query,
                                       UriError* why = nullptr) noexcept;

  const Uri& uri() const noexcept { return uri_; }
  const Uri* operator->() const noexcept { return &uri_; }
  const Bytes& bytes() const noexcept { return bytes_; }

 private:
  // The views of uri_ point into bytes_, whose storage does not move with the handle.
  Bytes bytes_;
  Uri uri_;
};

}  // namespace corvale::vocab
