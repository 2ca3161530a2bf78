// Per-call shared state of the engines: the cancellation flag, budgets, permits and the
// mapping of a finished task's outcome to a value or an error. The flag and the budgets are
// atomics; a permit is the call's semaphore's, whose queue takes a short lock (runtime.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "zorvane/errors.hpp"
#include "zorvane/runtime.hpp"

namespace zorvane {

// The call's cancellation flag: only ever raised, never lowered.
using CancelToken = std::shared_ptr<std::atomic<bool>>;
// A call's remaining retries or hedges, shared by all its requests.
using Budget = std::shared_ptr<std::atomic<std::size_t>>;

inline CancelToken make_cancel_token() { return std::make_shared<std::atomic<bool>>(false); }
inline Budget make_budget(std::size_t units) {
  return std::make_shared<std::atomic<std::size_t>>(units);
}
inline void raise(const CancelToken& token) noexcept { token->exchange(true); }
inline bool is_raised(const CancelToken& token) noexcept { return token->load(); }

// One atomic step: takes a unit if any is left. True when it did.
bool try_take(std::atomic<std::size_t>& budget) noexcept;

// ceil(total_requests * 0.05), saturating.
std::size_t calculate_retry_timeout_budget(std::size_t total_requests) noexcept;
// ceil(total_requests * 0.1), saturating.
std::size_t calculate_hedge_budget(std::size_t total_requests) noexcept;

inline constexpr const char* kCancelledByPreviousError =
    "Operation cancelled due to a previous error";

// Waits for a permit of the call's semaphore unless the call is being abandoned: with the flag
// already raised at entry it gives up after 5 ms at the latest; a permit obtained while the flag
// is raised goes straight back.
// `ticket` is the worker's place in the queue, taken in batch order when the call fanned out.
asio::awaitable<Result<Permit>> acquire_permit_or_cancel(PermitTicket ticket,
                                                         CancelToken cancel_token);
asio::awaitable<Result<Permit>> acquire_permit_or_cancel(std::shared_ptr<Semaphore> semaphore,
                                                         CancelToken cancel_token);

// Gives a failed request's permit back once the current handler is done, raising the call's
// flag first: the worker that takes the permit then gives it back unsent, even while the engine
// is still adding batches and has not collected the failure, and the failed outcome is in
// before any outcome that the raised flag causes, so the first error collected is the root cause.
void release_after_return(Executor executor, Permit permit, CancelToken cancel_token);

// The value of a finished task, or the error it stands for; raises the flag on every failure.
template <class T>
Result<T> process_joinset_outcome(TaskOutcome<T> outcome, const CancelToken& cancel_token) {
  switch (outcome.state()) {
    case TaskOutcome<T>::State::Finished: {
      Result<T> result = std::move(outcome).result();
      if (!result) raise(cancel_token);
      return result;
    }
    case TaskOutcome<T>::State::Panicked:
      raise(cancel_token);
      return ClientError::network("Task panicked: " + outcome.panic_description());
    case TaskOutcome<T>::State::Cancelled: break;
  }
  raise(cancel_token);
  return ClientError::cancellation("Task was cancelled");
}

// Writes all of `bytes` to `fd`, in as many writes as it takes; gives up quietly where the file
// refuses them (a closed pipe must not fail a request or a client).
void write_all(int fd, std::string_view bytes) noexcept;

}  // namespace zorvane
