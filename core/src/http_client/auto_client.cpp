// Choosing HTTP/2 or HTTP/1.1 per origin, and the hand-over of an exchange whose HTTP/2
// connection found an HTTP/1.x server: done in the sink, on the client's executor, so the caller
// only ever sees the answer over HTTP/1.1.
#include "auto_client.hpp"

#include <algorithm>
#include <utility>

namespace zorvane {

bool ProtocolMemory::speaks_http1(const std::string& origin_key) const {
  std::lock_guard lock{mutex_};
  return std::find(http1_.begin(), http1_.end(), origin_key) != http1_.end();
}

void ProtocolMemory::remember_http1(const std::string& origin_key) {
  std::lock_guard lock{mutex_};
  if (std::find(http1_.begin(), http1_.end(), origin_key) == http1_.end())
    http1_.push_back(origin_key);
}

namespace detail {

// Stands between the HTTP/2 connection and the caller's sink: a wrong-protocol failure is not
// passed on but remembered for the origin, and the exchange starts again on HTTP/1.1 with its
// own deadline and id, so a later abandon() still finds it.
class AutoClient::FallBack final : public ExchangeSink {
 public:
  FallBack(std::weak_ptr<AutoClient> client, ExchangeRequest request,
           std::shared_ptr<ExchangeSink> sink)
      : client_{std::move(client)}, request_{std::move(request)}, sink_{std::move(sink)} {}

  void complete(Outcome outcome) override {
    std::shared_ptr<ExchangeSink> sink = std::move(sink_);
    if (!sink) return;
    std::shared_ptr<AutoClient> client = client_.lock();
    if (outcome || !outcome.error().wrong_protocol || !client)
      return sink->complete(std::move(outcome));
    client->learned_->remember_http1(request_.url.origin.key());
    // In place, so that an abandon() arriving next finds it there; the connection that failed
    // it has let go of all its exchanges already, and start() only spawns.
    client->h1_->start(std::move(request_), std::move(sink));
  }

 private:
  std::weak_ptr<AutoClient> client_;
  ExchangeRequest request_;
  std::shared_ptr<ExchangeSink> sink_;
};

AutoClient::AutoClient(HttpClientOptions options, Executor executor,
                       std::shared_ptr<asio::ssl::context> h2_tls,
                       std::shared_ptr<asio::ssl::context> h1_tls)
    : executor_{executor},
      learned_{options.learned ? options.learned : std::make_shared<ProtocolMemory>()},
      h2_{std::make_shared<H2Client>(options, executor, std::move(h2_tls))},
      h1_{std::make_shared<H1Client>(std::move(options), executor, std::move(h1_tls))} {}

asio::awaitable<Result<HttpResponse, TransportFailure>> AutoClient::send(PreparedRequest request) {
  co_return co_await exchange_on(shared_from_this(), executor_, std::move(request));
}

void AutoClient::start(ExchangeRequest request, std::shared_ptr<ExchangeSink> sink) {
  if (learned_->speaks_http1(request.url.origin.key()))
    return h1_->start(std::move(request), std::move(sink));
  ExchangeRequest copy = request;
  auto fall_back = std::make_shared<FallBack>(weak_from_this(), std::move(copy), std::move(sink));
  h2_->start(std::move(request), std::move(fall_back));
}

void AutoClient::abandon(std::uint64_t id) {
  h2_->abandon(id);
  h1_->abandon(id);
}

void AutoClient::drop_idle() {
  h2_->drop_idle();
  h1_->drop_idle();
}

}  // namespace detail
}  // namespace zorvane
