// Root store, TLS contexts and the connect sequence. The built-in roots are parsed once per
// process; every context shares that store (reference-counted by OpenSSL).
#include "tls.hpp"

#include <sys/socket.h>

#include <cerrno>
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
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Adds every certificate of `pem` to `store`; the number added, or the error.
Result<int, std::string> add_pem_certificates(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, BioDeleter> bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
  if (!bio) return openssl_error_text();
  int added = 0;
  for (;;) {
    std::unique_ptr<X509, X509Deleter> cert{
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1) return openssl_error_text();
    ++added;
  }
  ERR_clear_error();  // the loop ends on "no start line": the end of the input, not a failure
  if (added == 0) return std::string{"no certificate found in PEM input"};
  return added;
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

std::string handshake_cause(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string{"invalid peer certificate: "} + X509_verify_cert_error_string(verify);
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

std::string describe(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

Result<std::shared_ptr<asio::ssl::context>, TransportFailure> make_tls_context(
    Alpn alpn, std::string_view extra_roots_pem) {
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
    Result<StorePtr, std::string> store = store_with_extra(roots.store.get(), extra_roots_pem);
    if (!store)
      return tls_setup_failure("cannot load the extra root certificates: " + store.error());
    SSL_CTX_set_cert_store(ctx, store->release());  // the context takes this reference
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const std::string_view protos = alpn_wire(alpn);
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike the rest of OpenSSL.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(protos.data()),
                              static_cast<unsigned>(protos.size())) != 0)
    return tls_setup_failure("cannot set ALPN: " + openssl_error_text());
  return context;
}

asio::awaitable<Result<Unit, std::vector<std::string>>> Socket::connect(Origin origin,
                                                                        bool tcp_nodelay,
                                                                        Alpn alpn) {
  using Causes = std::vector<std::string>;
  auto [resolve_ec, endpoints] =
      co_await resolver_.async_resolve(origin.host, std::to_string(origin.port), use_result);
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
  const bool ip = is_ip_literal(origin.host);
  // SNI carries names only; an IP literal is checked against the certificate's IP entries.
  if (!ip && SSL_set_tlsext_host_name(ssl, origin.host.c_str()) != 1)
    co_return Causes{"tls error: cannot set server name: " + openssl_error_text()};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int host_set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, origin.host.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, origin.host.c_str(), 0);
  if (host_set != 1)
    co_return Causes{"tls error: cannot set the expected host: " + openssl_error_text()};

  auto [handshake_ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, use_result);
  if (handshake_ec) {
    if (handshake_ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(handshake_ec.value())) ==
            SSL_AD_REASON_OFFSET + SSL_AD_NO_APPLICATION_PROTOCOL)
      alpn_answer_ = AlpnAnswer::refused;
    co_return Causes{handshake_cause(handshake_ec, ssl)};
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
