// The fan-out-and-collect skeleton of both engines: one worker task per item, queued for the
// call's permits in item order, outcomes taken in completion order, and the first failure
// abandons the call. Runs on the call's own shard.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "worker.hpp"
#include "zorvane/client.hpp"
#include "zorvane/runtime.hpp"
#include "zorvane/utils.hpp"

namespace zorvane::detail {

inline ClientError aborted_error() { return ClientError::cancellation("The call was aborted"); }

// A task of the call's set that ends, failing, when the call is aborted from outside: the
// engine then abandons the call as it does on any failed request.
template <class Output>
asio::awaitable<Result<Output>> fail_when_aborted(std::shared_ptr<CallControl> control) {
  if (co_await control->until_aborted()) co_return aborted_error();
  co_return ClientError::cancellation("Task was cancelled");
}

// Lives in the engine's frame, which awaits add() and collect() to their ends.
template <class Output>
class FanOut {
 public:
  // `workers` is how many add() will queue, `in_flight` how many permits the call has. `control`,
  // when given, fails the call when it is aborted from outside.
  FanOut(Executor executor, std::shared_ptr<CallShared> call, std::size_t workers,
         std::size_t in_flight, std::shared_ptr<CallControl> control = nullptr)
      : executor_{executor},
        call_{std::move(call)},
        in_flight_{in_flight},
        tasks_{executor, workers + (control ? 1 : 0)} {
    if (control) tasks_.spawn(executor_, fail_when_aborted<Output>(std::move(control)));
  }

  // Queues `make_worker(ticket)` for a permit, behind the workers added before it. Places in the
  // queue are taken here, in item order, not when each task first runs; a task is made and
  // started when its place comes up, so a queued one is its request alone.
  template <class MakeWorker>
  asio::awaitable<void> add(MakeWorker make_worker) {
    tasks_.spawn_in_turn(executor_, *call_->semaphore, std::move(make_worker));
    if (fan_out_yields(++added_, in_flight_)) co_await yield_now();
  }

  // Hands each worker's output, in completion order, to `take(output)`, which returns a
  // Result<Unit>: its error, like a failed worker's, is the call's, and abandons the rest.
  template <class Take>
  asio::awaitable<Result<Unit>> collect(Take take) {
    // A worker that gave its permit up because the call's flag was raised can be collected
    // before the failure that raised it, which comes from another shard: that failure, not the
    // give-up, is the call's, and it is on its way.
    std::optional<ClientError> gave_up;
    // The abort watcher, when there is one, is not waited for: it ends with the set.
    for (std::size_t left = added_; left > 0; --left) {
      std::optional<TaskOutcome<Output>> outcome = co_await tasks_.next();
      if (!outcome) break;
      Result<Output> output = process_joinset_outcome(std::move(*outcome), call_->cancel_token);
      if (output) {
        if (Result<Unit> taken = take(output.value()); !taken) output = std::move(taken).error();
      }
      if (output) continue;
      if (is_give_up(output.error())) {
        if (!gave_up) gave_up = std::move(output).error();
        continue;
      }
      co_return abandon(std::move(output).error());
    }
    if (gave_up) co_return abandon(std::move(*gave_up));
    co_return Unit{};
  }

  // Raises the call's flag and aborts every worker, not awaited: they release what they hold as
  // they unwind. Returns `error`, the call's. A call that failed because a connection could not
  // be made closes what it leaves idle: a process out of descriptors gets them back at once. A
  // failed answer or stream (a status, a reset, a limit) leaves healthy connections be.
  ClientError abandon(ClientError error) {
    raise(call_->cancel_token);
    tasks_.abort_all();
    if (error.kind() == ErrorKind::Connection) call_->clients.drop_idle();
    return error;
  }

 private:
  static bool is_give_up(const ClientError& error) noexcept {
    return error.kind() == ErrorKind::Cancellation && error.message() == kCancelledByPreviousError;
  }

  Executor executor_;
  std::shared_ptr<CallShared> call_;
  std::size_t in_flight_;
  std::size_t added_ = 0;
  TaskSet<Output> tasks_;
};

}  // namespace zorvane::detail
