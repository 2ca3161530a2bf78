// NODE_EXTRA_CA_CERTS is honoured as Node honours it: the file's certificates join the roots of
// every client, and a file that cannot be used costs one warning, never a client.
#include "tls_options.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::detail {

namespace {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads the whole file into `contents`; the OS's words for why it cannot, or nothing.
std::optional<std::string> read_file(const char* path, std::string& contents) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string{std::strerror(errno)};
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::string{std::strerror(error)};
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

// Node reads the variable at startup; the first construction is the nearest a module gets.
const std::string& node_extra_ca_certs() {
  static const std::string pem = [] {
    const char* path = std::getenv("NODE_EXTRA_CA_CERTS");
    if (path == nullptr || *path == '\0') return std::string{};
    std::string contents;
    std::optional<std::string> problem = read_file(path, contents);
    if (!problem) {
      problem = pem_certificates_problem(contents);
      if (!problem) return contents;
      *problem = "the file " + *problem;
    }
    write_stderr("Warning: Ignoring extra certs from `" + std::string{path} +
                 "`, load failed: " + *problem + "\n");
    return std::string{};
  }();
  return pem;
}

void append_pem(std::string& all, std::string_view pem) {
  all += pem;
  if (!pem.empty() && pem.back() != '\n') all += '\n';
}

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// A name as DNS spells it, or an address; a colon belongs only to an IPv6 address, so a
// "host:port" is refused rather than checked against the certificate as a name.
bool is_server_name(const std::string& name) {
  if (name.find(':') != std::string::npos) {
    in6_addr address;
    return ::inet_pton(AF_INET6, name.c_str(), &address) == 1;
  }
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!is_host_name_char(c)) return false;
  return true;
}

}  // namespace

Result<Unit> check_tls_options(const CoreOptions& options) {
  for (std::size_t i = 0; i < options.ca.size(); ++i) {
    if (auto problem = pem_certificates_problem(options.ca[i])) {
      const std::string name =
          options.ca.size() == 1 ? std::string{"`ca`"} : "`ca[" + std::to_string(i) + "]`";
      return ClientError::invalid_parameter(name + " " + *problem);
    }
  }
  HttpClientOptions identity;
  identity.client_cert_pem = options.cert;
  identity.client_key_pem = options.key;
  identity.client_key_passphrase = options.passphrase;
  if (auto problem = client_certificate_problem(identity))
    return ClientError::invalid_parameter(*problem);
  if (options.passphrase && options.key.empty())
    return ClientError::invalid_parameter("`passphrase` is given without `key`");
  if (options.servername) {
    if (!is_server_name(*options.servername))
      return ClientError::invalid_parameter(
          "`servername` must be a host name or an IP address, without scheme, port or path");
  }
  return Unit{};
}

void apply_tls_options(const CoreOptions& options, HttpClientOptions& settings) {
  std::string roots;
  append_pem(roots, node_extra_ca_certs());
  for (const std::string& pem : options.ca) append_pem(roots, pem);
  settings.extra_roots_pem = std::move(roots);
  settings.client_cert_pem = options.cert;
  settings.client_key_pem = options.key;
  settings.client_key_passphrase = options.passphrase;
  settings.server_name = options.servername.value_or(std::string{});
}

}  // namespace zorvane::detail
