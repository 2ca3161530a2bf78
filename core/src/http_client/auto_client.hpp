// The client that speaks whichever HTTP its server does: an HTTP/2 client and an HTTP/1.1 client
// on one executor, and the pool's memory of the origins found to speak only HTTP/1.1. An
// exchange to an origin not known yet goes to HTTP/2 first; when the server turns out to speak
// HTTP/1.x there, it goes on over HTTP/1.1 without failing, and so does every later one.
#pragma once

#include <memory>

#include "exchange.hpp"
#include "h1_client.hpp"
#include "h2_client.hpp"

namespace zorvane::detail {

class AutoClient final : public HttpClient,
                         public ExchangeHost,
                         public std::enable_shared_from_this<AutoClient> {
 public:
  // `h2_tls` offers "h2" and "http/1.1" in ALPN, `h1_tls` "http/1.1" only.
  AutoClient(HttpClientOptions options, Executor executor,
             std::shared_ptr<asio::ssl::context> h2_tls,
             std::shared_ptr<asio::ssl::context> h1_tls);

  asio::awaitable<Result<HttpResponse, TransportFailure>> send(PreparedRequest request) override;
  Executor executor() const override { return executor_; }

  void start(ExchangeRequest request, std::shared_ptr<ExchangeSink> sink) override;
  // The exchange is on one of the two; the other does not know its id.
  void abandon(std::uint64_t id) override;
  void drop_idle() override;

 private:
  class FallBack;

  Executor executor_;
  std::shared_ptr<ProtocolMemory> learned_;
  std::shared_ptr<H2Client> h2_;
  std::shared_ptr<H1Client> h1_;
};

}  // namespace zorvane::detail
