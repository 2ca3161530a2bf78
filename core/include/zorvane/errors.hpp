// The core's one error type, the result type every fallible operation returns, and the
// failure value the HTTP clients hand back. Plain values: cheap to move, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane {

enum class ErrorKind : std::uint8_t {
  Timeout,
  Network,
  Connection,
  Http,
  InvalidParameter,
  Serialization,
  Cancellation,
  Protocol,  // the server speaks another HTTP than the one chosen: fails the call at once
};

class ClientError {
 public:
  static ClientError timeout(std::string message) {
    return {ErrorKind::Timeout, 0, std::move(message)};
  }
  static ClientError network(std::string message) {
    return {ErrorKind::Network, 0, std::move(message)};
  }
  static ClientError connection(std::string message) {
    return {ErrorKind::Connection, 0, std::move(message)};
  }
  static ClientError http(std::uint16_t status, std::string message) {
    return {ErrorKind::Http, status, std::move(message)};
  }
  static ClientError invalid_parameter(std::string message) {
    return {ErrorKind::InvalidParameter, 0, std::move(message)};
  }
  static ClientError serialization(std::string message) {
    return {ErrorKind::Serialization, 0, std::move(message)};
  }
  static ClientError cancellation(std::string message) {
    return {ErrorKind::Cancellation, 0, std::move(message)};
  }
  static ClientError protocol(std::string message) {
    return {ErrorKind::Protocol, 0, std::move(message)};
  }

  ErrorKind kind() const noexcept { return kind_; }
  // The HTTP status of an Http error; 0 for every other kind.
  std::uint16_t status() const noexcept { return status_; }
  // The carried text, without the kind's display prefix.
  const std::string& message() const& noexcept { return message_; }
  std::string message() && noexcept { return std::move(message_); }
  // The kind's prefix followed by the message, e.g. "HTTP 404 error: abc".
  std::string display() const;
  // The same error with redact_secret(message, key) for its message.
  ClientError redacted(std::string_view key) &&;
  // The same error, its message led by `prefix`.
  ClientError prefixed(std::string_view prefix) && {
    message_.insert(0, prefix);
    return std::move(*this);
  }

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientError(ErrorKind kind, std::uint16_t status, std::string message)
      : kind_{kind}, status_{status}, message_{std::move(message)} {}

  ErrorKind kind_;
  std::uint16_t status_;
  std::string message_;
};

// std::expected's spelling; clang 14 with libstdc++ 12 has no std::expected.
template <class T, class E = ClientError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_{std::in_place_index<0>, std::move(value)} {}
  Result(E error) : v_{std::in_place_index<1>, std::move(error)} {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// For operations that succeed with nothing to say.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

// What an HTTP client reports when a send fails: its own description, the chain of underlying
// causes (nearest first), and its classification. `timeout` wins over `connect`.
struct TransportFailure {
  std::string description;
  std::vector<std::string> causes;
  bool timeout = false;  // the per-request timeout ran out, also while connecting
  bool connect = false;  // the connection could not be established (refused, DNS, TLS, ...)
  // The server speaks another HTTP than the client: `description` says which and the option to
  // pass, `causes` stay empty. No retry could help.
  bool wrong_protocol = false;
};

// What of an API key a message may show: nothing. `key` is replaced by "[redacted]" wherever it
// stands, also as JSON escapes it, when it has kShortestRedactedKey bytes or more (a shorter one
// would take ordinary words with it); and what follows "Bearer " (any case), up to a space, a
// quote, a backslash, a comma or a semicolon, becomes "[redacted]" whatever the key: the form
// in which a server echoes the header. Text without either comes back unchanged.
inline constexpr std::size_t kShortestRedactedKey = 8;
std::string redact_secret(std::string text, std::string_view key);

// The description, each cause on its own "\n  caused by: " line, and the kind by
// wrong protocol, then timeout, then connection, then network. Never fails.
ClientError from_transport_failure(TransportFailure failure);

}  // namespace zorvane
