// Connection choice for each exchange, and the client's shutdown.
#include "h2_client.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace zorvane::detail {

H2Client::H2Client(HttpClientOptions options, Executor executor,
                   std::shared_ptr<asio::ssl::context> tls)
    : executor_{executor},
      options_{std::make_shared<const HttpClientOptions>(std::move(options))},
      tls_{std::move(tls)} {}

// Runs on whichever thread drops the last reference; the connections belong to executor_, so
// they are closed there.
H2Client::~H2Client() {
  if (pools_.empty()) return;
  asio::post(executor_, [pools = std::move(pools_)] {
    for (const auto& [key, connections] : pools)
      for (const auto& connection : connections) connection->shutdown();
  });
}

asio::awaitable<Result<HttpResponse, TransportFailure>> H2Client::send(PreparedRequest request) {
  co_return co_await exchange_on(shared_from_this(), executor_, std::move(request));
}

void H2Client::start(ExchangeRequest request, std::shared_ptr<ExchangeSink> sink) {
  const Origin& origin = request.url.origin;
  std::vector<std::shared_ptr<H2Connection>>& connections = pools_[origin.key()];
  std::erase_if(connections, [](const auto& connection) { return connection->is_closed(); });
  auto roomy = std::find_if(connections.begin(), connections.end(),
                            [](const auto& connection) { return connection->has_room(); });
  if (roomy != connections.end()) return (*roomy)->add(std::move(request), std::move(sink));
  std::shared_ptr<H2Connection> connection;
  try {
    connection = H2Connection::open(executor_, origin, origin.tls ? tls_ : nullptr, options_);
  } catch (const boost::system::system_error& e) {
    // Thrown out of this handler, it would be dropped with the sink: the call would never settle.
    return sink->complete(setup_failure(request.request.url, e.code()));
  }
  connections.push_back(connection);
  connection->add(std::move(request), std::move(sink));
}

void H2Client::drop_idle() {
  asio::post(executor_, [weak = weak_from_this()] {
    if (std::shared_ptr<H2Client> self = weak.lock())
      for (const auto& [key, connections] : self->pools_)
        for (const auto& connection : connections) connection->close_once_idle();
  });
}

void H2Client::abandon(std::uint64_t id) {
  for (const auto& [key, connections] : pools_)
    for (const auto& connection : connections)
      if (connection->abandon(id)) return;
}

}  // namespace zorvane::detail
