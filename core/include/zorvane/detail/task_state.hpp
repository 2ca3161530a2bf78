// What a spawned task shares with its join handle and its task set, one class per job: the
// outcome's hand-over to whoever waits (OutcomeCell), where the task runs and whether a gated one
// has started (TaskPlace), and the abort (TaskState, which holds the other two). Machinery
// behind runtime.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include "zorvane/detail/handoff.hpp"
#include "zorvane/errors.hpp"
#include "zorvane/task_outcome.hpp"

namespace zorvane::detail {

// Wakes whoever waits on a task: a channel of tags, one per watched task.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

std::string describe_exception(std::exception_ptr e);

// A task's outcome, written once on the task's shard and taken once by a waiter after its
// wakeup, which may run on another shard. `mutex_` orders that hand-over against a watcher
// registering meanwhile: two parties, held for a move or a push_back.
template <class T>
class OutcomeCell {
 public:
  bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }

  // Any thread. `tag` is sent to `wakeup` once the outcome is in (at once if it is).
  void watch(std::shared_ptr<Wakeup> wakeup, std::size_t tag) {
    {
      std::lock_guard lock{mutex_};
      if (!ready_.load(std::memory_order_relaxed)) {
        watchers_.emplace_back(std::move(wakeup), tag);
        return;
      }
    }
    wakeup->try_send(boost::system::error_code{}, tag);
  }

  void set(TaskOutcome<T> outcome) {
    std::vector<std::pair<std::shared_ptr<Wakeup>, std::size_t>> watchers;
    {
      std::lock_guard lock{mutex_};
      outcome_.emplace(std::move(outcome));
      ready_.store(true, std::memory_order_release);
      watchers.swap(watchers_);
    }
    for (auto& [wakeup, tag] : watchers) wakeup->try_send(boost::system::error_code{}, tag);
  }

  // After a wakeup, once.
  TaskOutcome<T> take() {
    std::lock_guard lock{mutex_};
    return std::move(*outcome_);
  }

 private:
  std::atomic<bool> ready_{false};
  mutable std::mutex mutex_;
  std::optional<TaskOutcome<T>> outcome_;
  std::vector<std::pair<std::shared_ptr<Wakeup>, std::size_t>> watchers_;
};

// Where a task runs. A gated task is held, unstarted, until its gate opens on some shard while an
// abort may come from another: `mutex_` makes exactly one of the two win, and is held for a swap.
class TaskPlace {
 public:
  explicit TaskPlace(Executor executor) : executor_{std::move(executor)} {}

  Executor executor() const {
    std::lock_guard lock{mutex_};
    return executor_;
  }

  // Before the task is shared: what an abort does to it while it is held.
  void hold(Deferred drop) { unstarted_.emplace(std::move(drop)); }

  // Any thread, once: the held task starts on `where`; false when an abort came first.
  bool start_on(Executor where) {
    std::lock_guard lock{mutex_};
    if (!unstarted_) return false;
    unstarted_.reset();
    executor_ = std::move(where);
    return true;
  }

  // For an abort: the drop of a task still held (it then never starts), else nothing and the
  // executor it runs on.
  std::optional<Deferred> take_unstarted(Executor& running_on) {
    std::lock_guard lock{mutex_};
    running_on = executor_;
    return std::exchange(unstarted_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  Executor executor_;
  std::optional<Deferred> unstarted_;
};

template <class T>
class TaskState : public std::enable_shared_from_this<TaskState<T>> {
 public:
  explicit TaskState(Executor executor) : place_{std::move(executor)} {}

  TaskPlace& place() noexcept { return place_; }
  OutcomeCell<T>& outcome() noexcept { return outcome_; }
  bool finished() const noexcept { return outcome_.ready(); }

  // Any thread. The task sees a terminal cancellation at its current or next wait; one that has
  // not started yet ends here, unstarted.
  void abort() {
    if (finished()) return;
    Executor where;
    if (std::optional<Deferred> drop = place_.take_unstarted(where)) return (*drop)();
    asio::post(where, [self = this->shared_from_this()] {
      if (self->finished()) return;
      self->aborted_ = true;
      self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  // The task's shard only (or the aborting thread, for a task that never started).
  void finish(TaskOutcome<T> outcome) {
    // Once aborted, whatever the task made of its cut-short waits is not its answer.
    if (aborted_) outcome = TaskOutcome<T>::cancelled();
    outcome_.set(std::move(outcome));
  }

  // Starts `task` on the task's executor. Exceptions become a Panicked outcome, never escape.
  void launch(asio::awaitable<Result<T>> task) {
    Executor executor = place_.executor();
    // The coroutine's cancellation state lives in the signal's storage, and co_spawn still
    // touches it after the task body has returned: the state outlives the whole spawn, up to
    // a handler posted after the completion.
    asio::co_spawn(executor, run(std::move(task), this->shared_from_this()),
                   asio::bind_cancellation_slot(signal_.slot(), [self = this->shared_from_this()](
                                                                    std::exception_ptr) mutable {
                     Executor ex = self->place_.executor();
                     asio::post(ex, [keep = std::move(self)] {});
                   }));
  }

 private:
  static asio::awaitable<void> run(asio::awaitable<Result<T>> task,
                                   std::shared_ptr<TaskState> state) {
    try {
      Result<T> result = co_await std::move(task);
      state->finish(TaskOutcome<T>::finished(std::move(result)));
    } catch (...) {
      state->finish(TaskOutcome<T>::panicked(describe_exception(std::current_exception())));
    }
  }

  TaskPlace place_;
  OutcomeCell<T> outcome_;
  asio::cancellation_signal signal_;  // emitted on the task's executor only
  bool aborted_ = false;              // the task's executor only
};

}  // namespace zorvane::detail
