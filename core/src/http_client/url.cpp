// Parsing of absolute http(s) URLs into origin, authority and path.
#include "url.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "zorvane/http_client.hpp"

namespace zorvane {

namespace {

// [start, end) of the user information and its '@', or an empty range at 0.
std::pair<std::size_t, std::size_t> userinfo_span(std::string_view url) noexcept {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return {0, 0};
  return {start, start + at + 1};
}

}  // namespace

bool url_has_userinfo(std::string_view url) noexcept {
  auto [start, end] = userinfo_span(url);
  return end > start;
}

std::string url_for_display(std::string_view url) {
  auto [start, end] = userinfo_span(url);
  if (end == start) return std::string{url};
  std::string shown{url.substr(0, start)};
  shown.append("[redacted]@").append(url.substr(end));
  return shown;
}

}  // namespace zorvane

namespace zorvane::detail {

namespace {

// Splits the text of an absolute URL into origin, authority and path, or returns a reason for
// refusing it. parse_url cuts at the scheme, then at the end of the authority, checks host and
// port, and only then builds the normalised parts. Scheme and host pass through an ASCII-only
// lower-casing, so spellings that differ only in case there give the same Origin::key. The
// functions share no mutable state.
char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool is_host_char(char c) noexcept {
  // The cast matters: std::isalnum is undefined for negative values other than EOF, which a signed
  // char holds for bytes from 0x80.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// Servers expect a path of ASCII bytes; UTF-8 in it travels percent-encoded.
std::string encode_non_ascii(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // ASCII is copied as it is, including "%", so existing escapes are not encoded twice. The two
    // bytes C3 A9 become "%C3%A9".
    if (byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string Origin::key() const {
  std::string key = tls ? "https://" : "http://";
  key += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  key += ':';
  key += std::to_string(port);
  if (!address.empty()) key.append("@").append(address);
  return key;
}

std::string Origin::display() const {
  Origin server = *this;
  server.address.clear();
  std::string shown = server.key();
  if (!address.empty() && address != host) shown.append(" (address ").append(address).append(")");
  return shown;
}

bool has_control_or_space(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a signed char would make UTF-8 bytes negative and so count them as control
    // characters.
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Unlike has_control_or_space, this leaves a space alone; a newline becomes \x0a.
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

bool is_ip_literal(const std::string& host) noexcept {
  boost::system::error_code ec;
  // The error_code overload reports a bad address without throwing, which this noexcept function
  // relies on.
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

Result<Url, std::string> parse_url(std::string_view text) {
  if (has_control_or_space(text)) return std::string{"URL contains a space or control character"};
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::string{"relative URL without a base"};
  Url url;
  const std::string_view scheme = text.substr(0, colon);
  if (iequals(scheme, "https")) {
    url.origin.tls = true;
  } else if (!iequals(scheme, "http")) {
    return std::string{"URL scheme is not http or https"};
  }
  std::string_view rest = text.substr(colon + 3);
  // find_first_of gives npos when nothing follows the authority; min turns that into the full
  // length.
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  rest = rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return std::string{"URL with credentials is not supported"};

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string{"invalid IPv6 address in URL"};
    // For "[::1]:80", close is 4, so the host is the three characters "::1".
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::string{"invalid authority in URL"};
    if (!after.empty()) port = after.substr(1);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string{host}, ec);
    if (ec) return std::string{"invalid IPv6 address in URL"};
  } else {
    // Splitting at the last colon leaves "::" in an unbracketed "::1", and the host check then
    // refuses it.
    const std::size_t port_colon = authority.rfind(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    if (!std::all_of(host.begin(), host.end(), is_host_char))
      return std::string{"invalid or non-ASCII host in URL"};
  }
  if (host.empty()) return std::string{"empty host in URL"};

  url.origin.port = url.origin.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      // Checking after each digit keeps value at 655359 or less, so a long digit string cannot
      // wrap round.
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535)
        return std::string{"invalid port number in URL"};
    }
    if (value == 0) return std::string{"invalid port number in URL"};
    url.origin.port = static_cast<std::uint16_t>(value);
  }
  url.origin.host.reserve(host.size());
  for (char c : host) url.origin.host += lower(c);

  const bool default_port = url.origin.port == (url.origin.tls ? 443 : 80);
  url.authority = url.origin.host.find(':') != std::string::npos ? "[" + url.origin.host + "]"
                                                                 : url.origin.host;
  // A default port is dropped even if written out: https with 443 gives "host", http with 443
  // gives "host:443".
  if (!default_port) url.authority += ":" + std::to_string(url.origin.port);

  const std::string_view path = rest.substr(0, std::min(rest.find('#'), rest.size()));
  url.path_and_query = encode_non_ascii(path);
  // An empty path becomes "/", and "?q=1" becomes "/?q=1".
  if (url.path_and_query.empty() || url.path_and_query.front() != '/')
    url.path_and_query.insert(0, "/");
  return url;
}

}  // namespace zorvane::detail
