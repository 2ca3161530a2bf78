// The parts of an absolute http(s) URL that a request needs, and the origin that keys the
// connection pools. Pure functions on values; a URL that parses cannot smuggle bytes into a
// request line or header block (no control characters, no spaces).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zorvane/errors.hpp"

namespace zorvane::detail {

struct Origin {
  bool tls = false;
  std::string host;  // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  // The IP literal connected to instead of resolving `host`; empty: resolved at connect.
  std::string address;

  // "https://host:443" (then "@address" when one is set): one pool of connections per key.
  std::string key() const;
  // "https://host:443" as a message names the server, then " (address A)" when the connection
  // went to an address the host was resolved to.
  std::string display() const;
  friend bool operator==(const Origin&, const Origin&) = default;
};

struct Url {
  Origin origin;
  std::string authority;       // host[:port] as it goes into :authority / Host
  std::string path_and_query;  // never empty; non-ASCII bytes percent-encoded
};

// Fails with a reason that quotes nothing of the input.
Result<Url, std::string> parse_url(std::string_view text);

// True when `text` holds a byte below 0x20, a space or DEL.
bool has_control_or_space(std::string_view text) noexcept;

// `text` with control characters shown as \xNN, for error messages.
std::string printable(std::string_view text);

// True for an IPv4 or IPv6 literal (no brackets).
bool is_ip_literal(const std::string& host) noexcept;

}  // namespace zorvane::detail
