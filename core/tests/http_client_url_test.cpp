// URL parsing for the HTTP clients: what becomes the pool key, :authority and :path.
#include "http_client/url.hpp"

#include <gtest/gtest.h>

#include "zorvane/http_client.hpp"

namespace zorvane::detail {
namespace {

// Each row pairs a URL with the pieces parse_url must produce, so a new normalisation rule is
// pinned by adding a row.
TEST(ParseUrl, SplitsOriginAuthorityAndPath) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* authority;
    const char* path;
  };
  // Scheme and host are lowercased and the fragment is dropped. The authority omits a port only
  // when it is the scheme's own default: 443 vanishes under https but stays under http. IPv6
  // brackets are stripped from the host yet kept in the authority. An empty path becomes "/", even
  // before a query, and non-ASCII bytes are percent-encoded, so C3 A9 turns into %C3%A9.
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/embeddings?x=1#frag", false, "127.0.0.1", 8080, "127.0.0.1:8080",
       "/v1/embeddings?x=1"},
      {"HTTPS://API.Example.COM/v1", true, "api.example.com", 443, "api.example.com", "/v1"},
      {"https://example.com:443", true, "example.com", 443, "example.com", "/"},
      {"http://example.com:443/", false, "example.com", 443, "example.com:443", "/"},
      {"http://[::1]:9000?q=1", false, "::1", 9000, "[::1]:9000", "/?q=1"},
      {"http://h/caf\xC3\xA9?t=\xC3\xA9", false, "h", 80, "h", "/caf%C3%A9?t=%C3%A9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    Result<Url, std::string> url = parse_url(k.url);
    // ASSERT leaves the test on failure, because the checks below dereference the result.
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->origin.tls, k.tls);
    EXPECT_EQ(url->origin.host, k.host);
    EXPECT_EQ(url->origin.port, k.port);
    EXPECT_EQ(url->authority, k.authority);
    EXPECT_EQ(url->path_and_query, k.path);
  }
}

TEST(ParseUrl, RejectsWhatCannotBeSentSafely) {
  // Ports must lie in 1 to 65535. Non-ASCII bytes are refused in the host, though the path accepts
  // them encoded. A raw CR LF would otherwise end the request line and let "x: y" through as a
  // header.
  const char* urls[] = {
      "",
      "example.com/v1",
      "ftp://h/",
      "http://:80/",
      "http://h:0/",
      "http://h:65536/",
      "http://u:p@h/",
      "http://[::1/",
      "http://h\xC3\xA9/",
      "http://h/a b",
      "http://h/\r\nx: y",
      "http://h/\x7f",
  };
  for (const char* text : urls) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_url(text));
  }
}

TEST(UrlUserinfo, IsFoundBeforeTheHostOnlyAndNeverShown) {
  struct Case {
    const char* url;
    bool userinfo;
    const char* shown;
  };
  // Userinfo ends at the last @ before the first /, ? or #, so "a@b:c" is hidden whole while the @
  // in "/x@y" stays. Without "//", the scheme is redacted too.
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", false, "http://127.0.0.1:8080/v1"},
      {"http://u:p@h:1/v1", true, "http://[redacted]@h:1/v1"},
      {"https://token@h", true, "https://[redacted]@h"},
      {"http://a@b:c@h/x@y", true, "http://[redacted]@h/x@y"},
      {"http://:@h", true, "http://[redacted]@h"},
      {"http:u:p@h/", true, "[redacted]@h/"},
      {"http://h/path?who=a@b#c@d", false, "http://h/path?who=a@b#c@d"},
      {"http://h?x@y", false, "http://h?x@y"},
      {"http://h#x@y", false, "http://h#x@y"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_has_userinfo(c.url), c.userinfo);
    EXPECT_EQ(url_for_display(c.url), c.shown);
  }
}

TEST(ParseUrl, OriginKeySeparatesSchemeHostAndPort) {
  // Dereferences unchecked, so pass only URLs that parse.
  const auto key = [](const char* text) { return parse_url(text)->origin.key(); };
  EXPECT_EQ(key("http://H:80/a"), key("http://h/b"));
  EXPECT_NE(key("http://h/"), key("https://h/"));
  EXPECT_NE(key("http://h:81/"), key("http://h/"));
  EXPECT_EQ(key("http://[::1]:81/"), "http://[::1]:81");
  // One pool per address of a name: a connection to one replica never serves another's.
  Origin origin = parse_url("http://h:81/")->origin;
  // A set address is appended after @, without brackets.
  origin.address = "::1";
  EXPECT_EQ(origin.key(), "http://h:81@::1");
}

}  // namespace
}  // namespace zorvane::detail
