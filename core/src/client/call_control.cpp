// A call abandoned from outside wakes its engine through a channel of one message: the engine
// then fails the call as it would on a failed request, which resets what is on the wire.
#include "zorvane/client.hpp"

namespace zorvane {

CallControl::CallControl()
    : counters_{std::make_shared<SendCounters>()}, channel_{runtime().next_executor(), 1} {}

void CallControl::abort() noexcept {
  if (aborted_.exchange(true)) return;
  channel_.try_send(boost::system::error_code{});
}

asio::awaitable<bool> CallControl::until_aborted() {
  auto [ec] = co_await channel_.async_receive(use_result);
  co_return !ec;
}

void CallControl::watch_endpoints(std::shared_ptr<const EndpointFiguresSource> source) {
  std::lock_guard lock{endpoints_mutex_};
  endpoints_ = std::move(source);
}

std::vector<EndpointFigures> CallControl::endpoint_figures() const {
  std::shared_ptr<const EndpointFiguresSource> source;
  {
    std::lock_guard lock{endpoints_mutex_};
    source = endpoints_;
  }
  return source ? source->figures() : std::vector<EndpointFigures>{};
}

}  // namespace zorvane
