// One pooled HTTP/1.1 client: one connection per exchange in flight, kept alive and pooled per
// origin when idle (at most max_idle_per_host, closed after idle_timeout). Everything of it lives
// on executor_; send() may be awaited from any executor.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "exchange.hpp"
#include "tls.hpp"

namespace zorvane::detail {

class H1Client final : public HttpClient,
                       public ExchangeHost,
                       public std::enable_shared_from_this<H1Client> {
 public:
  // `tls` offers ALPN "http/1.1" only.
  H1Client(HttpClientOptions options, Executor executor, std::shared_ptr<asio::ssl::context> tls);
  ~H1Client() override;

  asio::awaitable<Result<HttpResponse, TransportFailure>> send(PreparedRequest request) override;
  Executor executor() const override { return executor_; }

  void start(ExchangeRequest request, std::shared_ptr<ExchangeSink> sink) override;
  // Closes the exchange's connection: HTTP/1.1 has no other way to stop a request.
  void abandon(std::uint64_t id) override;
  void drop_idle() override;

 private:
  struct Connection;
  struct Exchange;

  static asio::awaitable<void> run(std::weak_ptr<H1Client> client,
                                   std::shared_ptr<Exchange> exchange,
                                   std::shared_ptr<const HttpClientOptions> options,
                                   std::shared_ptr<asio::ssl::context> tls);
  static asio::awaitable<void> exchange_on_connection(
      std::weak_ptr<H1Client> client, std::shared_ptr<Exchange> exchange,
      std::shared_ptr<const HttpClientOptions> options, std::shared_ptr<asio::ssl::context> tls);
  std::unique_ptr<Connection> take_idle(const std::string& key);
  void put_idle(std::unique_ptr<Connection> connection);
  void on_idle_timeout(const std::string& key, std::uint64_t serial);
  void on_deadline(std::uint64_t id);
  std::shared_ptr<Exchange> take_active(std::uint64_t id);

  Executor executor_;
  std::shared_ptr<const HttpClientOptions> options_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Exchange>> active_;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;  // newest last
  std::uint64_t next_serial_ = 1;
  std::uint64_t dropped_through_ = 0;  // exchanges up to this id keep no connection once done
};

}  // namespace zorvane::detail
