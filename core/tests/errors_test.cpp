/*
 * Pins the text users see in errors: how a kind and a message are displayed, and how a transport
 * failure becomes a kind and a message that lists its causes.
 */
#include "zorvane/errors.hpp"

#include <gtest/gtest.h>

using namespace zorvane;

TEST(ClientError, DisplaysItsKindPrefixThenTheMessage) {
  const std::pair<ClientError, const char*> cases[] = {
      {ClientError::timeout("t"), "Timeout error: t"},
      {ClientError::network(""), "Network error: "},
      {ClientError::connection("c"), "Connection error: c"},
      {ClientError::http(404, "abc"), "HTTP 404 error: abc"},
      {ClientError::http(503, "abc"), "HTTP 503 error: abc"},
      {ClientError::invalid_parameter("p"), "Invalid parameter: p"},
      {ClientError::serialization("s\nline"), "Serialization error: s\nline"},
      {ClientError::cancellation("x"), "Operation cancelled: x"},
  };
  // An empty message still leaves the prefix with its trailing space, and a newline in a message
  // passes through unchanged.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// The two flags are timeout and connection: with both set the kind is Timeout, with neither it is
// Network. Causes keep their order, one to a line, and an empty cause still gets its line.
TEST(FromTransportFailure, ChainsCausesAndClassifiesTimeoutBeforeConnection) {
  struct Case {
    TransportFailure failure;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {{"send failed", {}, false, false}, ErrorKind::Network, "send failed"},
      {{"send failed", {"a", "b", "c"}, false, false},
       ErrorKind::Network,
       "send failed\n  caused by: a\n  caused by: b\n  caused by: c"},
      {{"refused", {"tcp"}, false, true}, ErrorKind::Connection, "refused\n  caused by: tcp"},
      {{"slow connect", {}, true, true}, ErrorKind::Timeout, "slow connect"},
      {{"slow", {""}, true, false}, ErrorKind::Timeout, "slow\n  caused by: "},
  };
  for (const Case& c : cases) {
    ClientError error = from_transport_failure(c.failure);
    EXPECT_EQ(error.kind(), c.kind) << c.message;
    EXPECT_EQ(error.message(), c.message);
  }
}
