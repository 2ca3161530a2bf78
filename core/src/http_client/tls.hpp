// TLS contexts over one X509_STORE parsed once from the built-in roots, and the Socket every
// connection runs on: TCP, TLS-wrapped for https, with chain and host name always verified.
// A Socket is used on one executor only; a context is immutable once made and may be shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "url.hpp"
#include "zorvane/errors.hpp"
#include "zorvane/http_client.hpp"
#include "zorvane/runtime.hpp"

namespace zorvane::detail {

namespace asio = boost::asio;

// What a client offers in ALPN: "h2", "http/1.1", or both (h2 first) for a client that speaks
// whichever the server picks.
enum class Alpn { h2, http11, h2_or_http11 };

// What the server made of our ALPN offer, known once a TLS handshake has run.
enum class AlpnAnswer { not_asked, none, h2, http11, other, refused };

// Verifies peers against the built-in roots plus `options.extra_roots_pem`, and presents the
// client certificate of `options` when it has one.
Result<std::shared_ptr<asio::ssl::context>, TransportFailure> make_tls_context(
    Alpn alpn, const HttpClientOptions& options);

// "Connection refused (os error 111)": the OS's words and number, as a user would search them.
std::string describe(const boost::system::error_code& ec);

class Socket {
 public:
  using executor_type = Executor;

  // `tls` is null for plain http; it must outlive the socket.
  Socket(Executor executor, std::shared_ptr<asio::ssl::context> tls)
      : tls_context_{std::move(tls)}, resolver_{executor}, tcp_{executor} {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolve, connect, TLS handshake and the ALPN check (none for h2_or_http11: the caller reads
  // alpn_answer()). On failure: the causes, nearest first; alpn_answer() then tells a refusal
  // or a choice the offer did not allow. After close() it fails with whatever the cancelled
  // step reported. `server_name`, when not empty, is sent in SNI and checked against the
  // certificate instead of the origin's host.
  asio::awaitable<Result<Unit, std::vector<std::string>>> connect(Origin origin, bool tcp_nodelay,
                                                                  Alpn alpn,
                                                                  std::string server_name = {});

  executor_type get_executor() noexcept { return tcp_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return tcp_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return tcp_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Cancels every pending operation; idempotent.
  void close() noexcept;
  bool is_open() const noexcept { return tcp_.is_open(); }
  AlpnAnswer alpn_answer() const noexcept { return alpn_answer_; }

  // For a pooled idle connection: true when the peer has closed it or sent something unasked
  // (a connection we must not reuse). Never blocks.
  bool unusable_when_idle() noexcept;

 private:
  using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
  using Resolver = asio::ip::basic_resolver<asio::ip::tcp, Executor>;

  std::shared_ptr<asio::ssl::context> tls_context_;
  Resolver resolver_;
  TcpSocket tcp_;
  std::unique_ptr<asio::ssl::stream<TcpSocket&>> tls_;
  AlpnAnswer alpn_answer_ = AlpnAnswer::not_asked;
};

}  // namespace zorvane::detail
