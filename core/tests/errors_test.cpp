/*
 * Pins the text, classification and redaction of client errors. Each test walks a table of inputs
 * and expected results, and the tests share no state. Transport failures are turned into errors
 * with a kind and a message, and display puts the prefix of that kind before the message.
 * Redaction works on plain text, and an error applies it to its own message.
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
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(FromTransportFailure, ChainsCausesAndClassifiesTimeoutBeforeConnection) {
  struct Case {
    TransportFailure failure;
    ErrorKind kind;
    const char* message;
  };
  // The two flags come last in each failure. The first selects Timeout and wins when both are set,
  // as "slow connect" shows; the second alone gives Connection, and neither gives Network. An
  // empty cause still gets its own line.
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

TEST(RedactSecret, HidesTheKeyAndEveryBearerValueAndNothingElse) {
  constexpr const char* kKey = "sk-live-0123456789";
  struct Case {
    const char* why;
    std::string text;
    std::string key;
    std::string redacted;
  };
  // The key itself is replaced only from 8 bytes on, while a value after Bearer goes whatever its
  // length and whatever the key. A key holding a quote or backslash is matched in its JSON-escaped
  // form too.
  const Case cases[] = {
      {"nothing to hide", "API request failed with status 401", kKey,
       "API request failed with status 401"},
      {"the key anywhere, every time", "a sk-live-0123456789 b sk-live-0123456789", kKey,
       "a [redacted] b [redacted]"},
      {"as a header echoed in JSON", R"({"authorization":"Bearer sk-live-0123456789"})", kKey,
       R"({"authorization":"Bearer [redacted]"})"},
      {"as JSON escapes a key with quotes", R"({"k":"ab\"cd\\efgh"})", "ab\"cd\\efgh",
       R"({"k":"[redacted]"})"},
      {"a short key only after Bearer", "Bearer abc; abc is free", "abc",
       "Bearer [redacted]; abc is free"},
      {"any case, tabs, to the end of the value", "bEaReR\tx.y/z+=,rest\nBEARER  q", "",
       "bEaReR\t[redacted],rest\nBEARER  [redacted]"},
      {"the word alone is left", "a Bearer, bearer\n, Bearer", "", "a Bearer, bearer\n, Bearer"},
      {"another key after Bearer", "Authorization: Bearer other-key\r\n", kKey,
       "Authorization: Bearer [redacted]\r\n"},
      {"no key", "Bearer sk", "", "Bearer [redacted]"},
      {"the key of 8 bytes", "xx 12345678 yy", "12345678", "xx [redacted] yy"},
      {"the key of 7 bytes", "xx 1234567 yy", "1234567", "xx 1234567 yy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(redact_secret(c.text, c.key), c.redacted);
  }
  // Redacting keeps the kind and the status: the result must equal an error built with 401.
  ClientError error = ClientError::http(401, "echo: Bearer sk-live-0123456789").redacted(kKey);
  EXPECT_EQ(error, ClientError::http(401, "echo: Bearer [redacted]"));
}
