// Root store, TLS contexts and the connect sequence. The built-in roots are parsed once per
// process; every context shares that store (reference-counted by OpenSSL).
#include "tls.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl/error.hpp>

namespace zorvane::detail {

extern const std::string_view kBuiltinRootsPem;

namespace {

struct StoreDeleter {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

BioPtr memory_bio(std::string_view pem) {
  return BioPtr{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
}

// Every certificate of `pem`, in order, or why there is none to take: a malformed block fails the
// whole input rather than leaving a CA silently untrusted.
Result<std::vector<X509Ptr>, std::string> read_pem_certificates(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  if (!bio) return openssl_error_text();
  std::vector<X509Ptr> certs;
  ERR_clear_error();
  for (;;) {
    X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // The loop ends on "no start line" at the end of the input; any other error is a bad block.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
    return std::string{"holds a PEM certificate that cannot be parsed"};
  if (certs.empty()) return std::string{"holds no PEM certificate"};
  return certs;
}

// Adds every certificate of `pem` to `store`; the number added, or the error.
Result<int, std::string> add_pem_certificates(X509_STORE* store, std::string_view pem) {
  Result<std::vector<X509Ptr>, std::string> certs = read_pem_certificates(pem);
  if (!certs) return std::move(certs).error();
  for (const X509Ptr& cert : *certs)
    if (X509_STORE_add_cert(store, cert.get()) != 1) return openssl_error_text();
  return static_cast<int>(certs->size());
}

bool is_encrypted_pem_key(std::string_view pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

// pem_password_cb: hands OpenSSL the passphrase, or nothing (a refusal) when none was given.
int passphrase_cb(char* buffer, int size, int, void* user) noexcept {
  const auto* passphrase = static_cast<const std::optional<std::string>*>(user);
  if (!passphrase->has_value()) return 0;
  const std::string& text = **passphrase;
  if (text.size() > static_cast<std::size_t>(size)) return 0;
  // OpenSSL takes the length returned; the passphrase needs no terminator.
  std::memcpy(buffer, text.data(), text.size());  // NOLINT(bugprone-not-null-terminated-result)
  return static_cast<int>(text.size());
}

struct ClientIdentity {
  X509Ptr cert;
  std::vector<X509Ptr> chain;  // sent after the leaf, for servers that know only the root
  KeyPtr key;
};

// The messages name the option and never quote what it holds: a key's text must not reach logs.
Result<ClientIdentity, std::string> read_client_identity(const HttpClientOptions& options) {
  if (options.client_key_pem.empty()) return std::string{"`cert` is given without `key`"};
  if (options.client_cert_pem.empty()) return std::string{"`key` is given without `cert`"};
  Result<std::vector<X509Ptr>, std::string> certs = read_pem_certificates(options.client_cert_pem);
  if (!certs) return "`cert` " + std::move(certs).error();
  const bool encrypted = is_encrypted_pem_key(options.client_key_pem);
  if (encrypted && !options.client_key_passphrase)
    return std::string{"`key` is an encrypted private key: give its `passphrase`"};
  BioPtr bio = memory_bio(options.client_key_pem);
  if (!bio) return openssl_error_text();
  KeyPtr key{PEM_read_bio_PrivateKey(
      bio.get(), nullptr, passphrase_cb,
      const_cast<std::optional<std::string>*>(&options.client_key_passphrase))};
  ERR_clear_error();
  if (!key) {
    if (encrypted) return std::string{"`key` cannot be decrypted with the given `passphrase`"};
    return std::string{"`key` is not a PEM private key"};
  }
  ClientIdentity identity{std::move(certs->front()), {}, std::move(key)};
  for (std::size_t i = 1; i < certs->size(); ++i) identity.chain.push_back(std::move((*certs)[i]));
  if (X509_check_private_key(identity.cert.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    return std::string{"`cert` and `key` do not match"};
  }
  return identity;
}

Result<Unit, std::string> use_client_identity(SSL_CTX* ctx, const HttpClientOptions& options) {
  Result<ClientIdentity, std::string> identity = read_client_identity(options);
  if (!identity) return std::move(identity).error();
  if (SSL_CTX_use_certificate(ctx, identity->cert.get()) != 1) return openssl_error_text();
  for (const X509Ptr& link : identity->chain)
    if (SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) return openssl_error_text();
  if (SSL_CTX_use_PrivateKey(ctx, identity->key.get()) != 1) return openssl_error_text();
  return Unit{};
}

struct BuiltinRoots {
  StorePtr store;
  std::string error;
};

// Never freed: runtime threads may still verify peers while the process exits.
const BuiltinRoots& builtin_roots() {
  static const BuiltinRoots& roots = *[] {
    // No OpenSSL atexit cleanup either, for the same reason.
    OPENSSL_init_ssl(
        OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
        nullptr);
    auto* r = new BuiltinRoots{StorePtr{X509_STORE_new()}, {}};
    if (!r->store) {
      r->error = openssl_error_text();
      return r;
    }
    Result<int, std::string> added = add_pem_certificates(r->store.get(), kBuiltinRootsPem);
    if (!added) {
      r->error = std::move(added).error();
      r->store.reset();
    }
    return r;
  }();
  return roots;
}

// A store of its own: the built-in roots plus the caller's; the shared one stays untouched.
Result<StorePtr, std::string> store_with_extra(X509_STORE* builtin, std::string_view extra_pem) {
  StorePtr store{X509_STORE_new()};
  if (!store) return openssl_error_text();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(builtin);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr && X509_STORE_add_cert(store.get(), cert) != 1) return openssl_error_text();
  }
  Result<int, std::string> added = add_pem_certificates(store.get(), extra_pem);
  if (!added) return std::move(added).error();
  return store;
}

// The last store made with extra roots, while the same ones are asked for again: a construction
// makes 64 clients with the same roots, and NODE_EXTRA_CA_CERTS gives every client of the process
// the same. Copying the built-in roots costs about 15 ms a store. The store is immutable once
// made; each context takes a reference of its own.
Result<X509_STORE*, std::string> shared_store_with_extra(X509_STORE* builtin,
                                                         std::string_view extra_pem) {
  struct Last {
    std::mutex mutex;
    std::string pem;
    StorePtr store;
  };
  static Last& last = *new Last{};  // never freed, as the built-in roots
  std::lock_guard lock{last.mutex};
  if (!last.store || last.pem != extra_pem) {
    Result<StorePtr, std::string> store = store_with_extra(builtin, extra_pem);
    if (!store) return std::move(store).error();
    last.store = std::move(*store);
    last.pem = extra_pem;
  }
  return last.store.get();
}

TransportFailure tls_setup_failure(std::string cause) {
  return TransportFailure{"failed to set up TLS", {std::move(cause)}, false, false};
}

std::string_view alpn_wire(Alpn alpn) {
  // Length-prefixed protocol names, as ALPN puts them on the wire.
  switch (alpn) {
    case Alpn::h2: return {"\x02h2", 3};
    case Alpn::http11: return {"\x08http/1.1", 9};
    case Alpn::h2_or_http11: break;
  }
  return {"\x02h2\x08http/1.1", 12};
}

bool is_untrusted_issuer(long verify) {
  return verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

// `expected` is the name (or address) the certificate was checked against.
std::string handshake_cause(const boost::system::error_code& ec, SSL* ssl,
                            const std::string& expected) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    std::string cause =
        std::string{"invalid peer certificate: "} + X509_verify_cert_error_string(verify);
    // Most of those who meet this run their own CA, and the fix is not where they would look.
    if (is_untrusted_issuer(verify))
      cause +=
          " (to trust a private CA, give its certificate in the client's `ca` option or in the "
          "file named by NODE_EXTRA_CA_CERTS)";
    else if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
      cause += " (the certificate is not for " + expected + ")";
    return cause;
  }
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof)
    return "tls handshake error: connection closed by peer during the handshake";
  // A received alert's reason is the offset plus the alert (OpenSSL 1.1.1 names only some).
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
          SSL_AD_REASON_OFFSET + SSL_AD_NO_APPLICATION_PROTOCOL)
    return "tls handshake error: the server accepts none of the protocols offered in ALPN";
  return "tls handshake error: " + ec.message();
}

}  // namespace

}  // namespace zorvane::detail

namespace zorvane {

std::optional<std::string> pem_certificates_problem(std::string_view pem) {
  Result<std::vector<detail::X509Ptr>, std::string> certs = detail::read_pem_certificates(pem);
  if (!certs) return std::move(certs).error();
  return std::nullopt;
}

std::optional<std::string> client_certificate_problem(const HttpClientOptions& options) {
  if (options.client_cert_pem.empty() && options.client_key_pem.empty()) return std::nullopt;
  Result<detail::ClientIdentity, std::string> identity = detail::read_client_identity(options);
  if (!identity) return std::move(identity).error();
  return std::nullopt;
}

}  // namespace zorvane

namespace zorvane::detail {

std::string describe(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

Result<std::shared_ptr<asio::ssl::context>, TransportFailure> make_tls_context(
    Alpn alpn, const HttpClientOptions& options) {
  const std::string_view extra_roots_pem = options.extra_roots_pem;
  const BuiltinRoots& roots = builtin_roots();
  if (!roots.store)
    return tls_setup_failure("cannot load the built-in root certificates: " + roots.error);

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return tls_setup_failure(openssl_error_text());
  if (extra_roots_pem.empty()) {
    SSL_CTX_set1_cert_store(ctx, roots.store.get());
  } else {
    Result<X509_STORE*, std::string> store =
        shared_store_with_extra(roots.store.get(), extra_roots_pem);
    if (!store)
      return tls_setup_failure("cannot load the extra root certificates: " + store.error());
    SSL_CTX_set1_cert_store(ctx, *store);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!options.client_cert_pem.empty() || !options.client_key_pem.empty()) {
    Result<Unit, std::string> used = use_client_identity(ctx, options);
    if (!used) return tls_setup_failure("cannot use the client certificate: " + used.error());
  }
  const std::string_view protos = alpn_wire(alpn);
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike the rest of OpenSSL.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(protos.data()),
                              static_cast<unsigned>(protos.size())) != 0)
    return tls_setup_failure("cannot set ALPN: " + openssl_error_text());
  return context;
}

asio::awaitable<Result<Unit, std::vector<std::string>>> Socket::connect(Origin origin,
                                                                        bool tcp_nodelay, Alpn alpn,
                                                                        std::string server_name) {
  using Causes = std::vector<std::string>;
  auto [resolve_ec, endpoints] =
      co_await resolver_.async_resolve(origin.address.empty() ? origin.host : origin.address,
                                       std::to_string(origin.port), use_result);
  if (resolve_ec) co_return Causes{"dns error: " + describe(resolve_ec)};
  // Each socket is opened here rather than by async_connect, which over a range reports a socket
  // it could not open (no descriptor left, say) as "Operation canceled", the word for a close().
  boost::system::error_code ec;
  boost::system::error_code connect_ec = asio::error::not_found;
  for (const auto& entry : endpoints) {
    tcp_.close(ec);
    tcp_.open(entry.endpoint().protocol(), connect_ec);
    if (connect_ec) continue;
    std::tie(connect_ec) = co_await tcp_.async_connect(entry.endpoint(), use_result);
    if (!tcp_.is_open()) connect_ec = asio::error::operation_aborted;  // close() meanwhile
    if (!connect_ec || connect_ec == asio::error::operation_aborted) break;
  }
  if (connect_ec) co_return Causes{"tcp connect error: " + describe(connect_ec)};
  if (tcp_nodelay) tcp_.set_option(asio::ip::tcp::no_delay{true}, ec);
  if (!tls_context_) co_return Unit{};

  tls_ = std::make_unique<asio::ssl::stream<TcpSocket&>>(tcp_, *tls_context_);
  SSL* ssl = tls_->native_handle();
  const std::string expected = server_name.empty() ? origin.host : std::move(server_name);
  const bool ip = is_ip_literal(expected);
  // SNI carries names only; an IP literal is checked against the certificate's IP entries.
  if (!ip && SSL_set_tlsext_host_name(ssl, expected.c_str()) != 1)
    co_return Causes{"tls error: cannot set server name: " + openssl_error_text()};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int host_set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, expected.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, expected.c_str(), 0);
  if (host_set != 1)
    co_return Causes{"tls error: cannot set the expected host: " + openssl_error_text()};

  auto [handshake_ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, use_result);
  if (handshake_ec) {
    if (handshake_ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(handshake_ec.value())) ==
            SSL_AD_REASON_OFFSET + SSL_AD_NO_APPLICATION_PROTOCOL)
      alpn_answer_ = AlpnAnswer::refused;
    co_return Causes{handshake_cause(handshake_ec, ssl, expected)};
  }
  const unsigned char* selected = nullptr;
  unsigned selected_len = 0;
  SSL_get0_alpn_selected(ssl, &selected, &selected_len);
  const std::string_view chosen{reinterpret_cast<const char*>(selected), selected_len};
  alpn_answer_ = chosen.empty()         ? AlpnAnswer::none
                 : chosen == "h2"       ? AlpnAnswer::h2
                 : chosen == "http/1.1" ? AlpnAnswer::http11
                                        : AlpnAnswer::other;
  if (alpn == Alpn::h2 && chosen != "h2")
    co_return Causes{"tls error: the server did not select HTTP/2 in ALPN"};
  if (alpn == Alpn::http11 && !chosen.empty() && chosen != "http/1.1")
    co_return Causes{"tls error: the server selected an unexpected protocol in ALPN"};
  co_return Unit{};
}

void Socket::close() noexcept {
  resolver_.cancel();
  boost::system::error_code ignored;
  tcp_.close(ignored);
}

bool Socket::unusable_when_idle() noexcept {
  if (!tcp_.is_open()) return true;
  char byte;
  const ssize_t n = ::recv(tcp_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace zorvane::detail
