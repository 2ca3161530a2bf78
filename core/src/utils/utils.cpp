// Budgets, permits with cancellation. Budgets are atomics; the one lock taken here is the
// semaphore's, inside the permit wait.
#include "zorvane/utils.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zorvane {

bool try_take(std::atomic<std::size_t>& budget) noexcept {
  std::size_t current = budget.load();
  while (current > 0) {
    if (budget.compare_exchange_weak(current, current - 1)) return true;
  }
  return false;
}

namespace {

std::size_t saturating_ceil(double value) noexcept {
  double rounded = std::ceil(value);
  if (!(rounded > 0)) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(rounded);
}

}  // namespace

std::size_t calculate_retry_timeout_budget(std::size_t total_requests) noexcept {
  return saturating_ceil(static_cast<double>(total_requests) * 0.05);
}

std::size_t calculate_hedge_budget(std::size_t total_requests) noexcept {
  return saturating_ceil(static_cast<double>(total_requests) * 0.1);
}

namespace {

// `||` needs default-constructible results.
asio::awaitable<std::optional<Result<Permit, std::string>>> acquire(PermitTicket& ticket) {
  co_return co_await ticket.wait();
}

Result<Permit> permit_or_error(Result<Permit, std::string> permit) {
  if (!permit) return ClientError::network("Semaphore acquire_owned failed: " + permit.error());
  return std::move(permit).value();
}

}  // namespace

asio::awaitable<Result<Permit>> acquire_permit_or_cancel(std::shared_ptr<Semaphore> semaphore,
                                                         CancelToken cancel_token) {
  co_return co_await acquire_permit_or_cancel(semaphore->enqueue(), std::move(cancel_token));
}

void release_after_return(Executor executor, Permit permit, CancelToken cancel_token) {
  // Runs after the handler that is running the task now, which reports its outcome.
  asio::post(executor,
             [permit = std::move(permit), cancel_token = std::move(cancel_token)]() mutable {
               raise(cancel_token);
               Permit release = std::move(permit);
             });
}

asio::awaitable<Result<Permit>> acquire_permit_or_cancel(PermitTicket ticket,
                                                         CancelToken cancel_token) {
  using namespace asio::experimental::awaitable_operators;
  if (!is_raised(cancel_token)) {
    Result<Permit> permit = permit_or_error(co_await ticket.wait());
    if (permit && is_raised(cancel_token))
      co_return ClientError::cancellation(kCancelledByPreviousError);  // the permit goes back
    co_return permit;
  }
  // Raised already: a late worker gives up within 5 ms instead of queueing for a permit it
  // would not use. The loser of the race is cancelled; an abandoned wait takes no permit.
  asio::steady_timer timer{co_await asio::this_coro::executor, std::chrono::nanoseconds{5'000'000}};
  auto first = co_await (timer.async_wait(use_result) || acquire(ticket));
  if (first.index() == 0) co_return ClientError::cancellation(kCancelledByPreviousError);
  Result<Permit> permit = permit_or_error(std::move(*std::get<1>(first)));
  if (!permit) co_return permit;
  co_return ClientError::cancellation(kCancelledByPreviousError);
}

void write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zorvane
