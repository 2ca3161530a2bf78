// One pooled HTTP/2 client: its own connections per origin, normally one with every stream on
// it, another only when the server's stream limit is reached on all of them. The connection
// lists live on executor_; send() may be awaited from any executor.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "exchange.hpp"
#include "h2_connection.hpp"

namespace zorvane::detail {

class H2Client final : public HttpClient,
                       public ExchangeHost,
                       public std::enable_shared_from_this<H2Client> {
 public:
  // `tls` offers ALPN "h2" only.
  H2Client(HttpClientOptions options, Executor executor, std::shared_ptr<asio::ssl::context> tls);
  ~H2Client() override;

  asio::awaitable<Result<HttpResponse, TransportFailure>> send(PreparedRequest request) override;
  Executor executor() const override { return executor_; }

  void start(ExchangeRequest request, std::shared_ptr<ExchangeSink> sink) override;
  void abandon(std::uint64_t id) override;
  void drop_idle() override;

 private:
  Executor executor_;
  std::shared_ptr<const HttpClientOptions> options_;
  std::shared_ptr<asio::ssl::context> tls_;
  // By origin key; closed connections are dropped when the list is next looked at.
  std::unordered_map<std::string, std::vector<std::shared_ptr<H2Connection>>> pools_;
};

}  // namespace zorvane::detail
