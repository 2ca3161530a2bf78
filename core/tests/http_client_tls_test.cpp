// The checks the constructor runs on the caller's certificates and keys: each problem named,
// no key text in any message, and a bundle with one bad block refused whole.
#include "zorvane/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/http_peer.hpp"

namespace zorvane {
namespace {

using testing::SelfSignedCert;

// A file that cannot be opened gives an empty string and no error, so a wrong path shows up later
// as a missing certificate or key.
std::string read_file(const std::string& path) {
  std::ifstream in{path};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The key's base64 lines, none of which may appear in a message.
void expect_no_line_of(const std::string& pem, const std::string& message) {
  // Skips the BEGIN and END lines, which are no secret, and lines of eight characters or fewer,
  // which could turn up in a message by chance. An empty input has no lines and checks nothing.
  std::istringstream lines{pem};
  for (std::string line; std::getline(lines, line);)
    if (line.find("-----") == std::string::npos && line.size() > 8)
      EXPECT_EQ(message.find(line), std::string::npos) << message;
}

TEST(TlsMaterial, CertificatesAreTakenOnlyWhenEveryBlockParses) {
  SelfSignedCert one{"DNS:one.test"};
  SelfSignedCert two{"DNS:two.test"};
  // Has proper BEGIN and END lines around content that is no certificate, so the block is found
  // and then fails to parse. That sets this problem apart from text in which no certificate block
  // is found.
  const std::string corrupt =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* why;
    std::string pem;
    // Empty means the input is accepted; otherwise the whole message has to match.
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"one certificate", one.pem(), std::nullopt},
      {"a bundle of two", one.pem() + two.pem(), std::nullopt},
      {"nothing", "", "holds no PEM certificate"},
      {"text", "not a certificate", "holds no PEM certificate"},
      {"a private key", read_file(one.key_path()), "holds no PEM certificate"},
      {"a block that is no certificate", corrupt, "holds a PEM certificate that cannot be parsed"},
      {"a good one, then a bad one", one.pem() + corrupt,
       "holds a PEM certificate that cannot be parsed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(pem_certificates_problem(k.pem), k.problem);
  }
}

// Each faulty row breaks one rule and leaves the rest in order, so the message names that rule.
// The row with a key as the certificate, for example, fills both fields, as an empty one would be
// reported as missing instead.
TEST(TlsMaterial, AClientCertificateNeedsItsOwnKey) {
  SelfSignedCert mine{"DNS:client.test"};
  SelfSignedCert other{"DNS:other.test"};
  const std::string key = read_file(mine.key_path());
  const std::string other_key = read_file(other.key_path());
  const std::string encrypted_path = mine.key_path() + ".enc";
  // Needs the openssl tool on the path. The passphrase given here must stay the same as the one in
  // the table's accepting row, and the single quotes keep a path with spaces in one piece.
  const std::string encrypt = "openssl pkey -in '" + mine.key_path() + "' -aes256 -passout " +
                              "pass:sesame -out '" + encrypted_path + "' >/dev/null 2>&1";
  // Stops the test here: without the file the key would read as empty, and the encrypted rows
  // would fail with a misleading message about a key not given.
  ASSERT_EQ(std::system(encrypt.c_str()), 0);
  const std::string encrypted = read_file(encrypted_path);
  struct Case {
    const char* why;
    std::string cert;
    std::string key;
    std::optional<std::string> passphrase;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"neither", "", "", std::nullopt, std::nullopt},
      {"a matching pair", mine.pem(), key, std::nullopt, std::nullopt},
      {"an encrypted key and its passphrase", mine.pem(), encrypted, "sesame", std::nullopt},
      {"a certificate alone", mine.pem(), "", std::nullopt, "`cert` is given without `key`"},
      {"a key alone", "", key, std::nullopt, "`key` is given without `cert`"},
      {"a key as the certificate", key, key, std::nullopt, "`cert` holds no PEM certificate"},
      {"a certificate as the key", mine.pem(), mine.pem(), std::nullopt,
       "`key` is not a PEM private key"},
      {"another certificate's key", mine.pem(), other_key, std::nullopt,
       "`cert` and `key` do not match"},
      {"an encrypted key, no passphrase", mine.pem(), encrypted, std::nullopt,
       "`key` is an encrypted private key: give its `passphrase`"},
      {"an encrypted key, a wrong passphrase", mine.pem(), encrypted, "open up",
       "`key` cannot be decrypted with the given `passphrase`"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    HttpClientOptions options;
    options.client_cert_pem = k.cert;
    options.client_key_pem = k.key;
    options.client_key_passphrase = k.passphrase;
    const std::optional<std::string> problem = client_certificate_problem(options);
    EXPECT_EQ(problem, k.problem);
    // Both inputs are searched for, because one row passes the private key in the certificate's
    // place and its lines must not show up either.
    if (problem) {
      expect_no_line_of(k.key, *problem);
      expect_no_line_of(k.cert, *problem);
    }
  }
}

}  // namespace
}  // namespace zorvane
