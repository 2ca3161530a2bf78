// The process-wide asynchronous runtime and its few primitives, a thin layer over Asio.
// The runtime is a set of single-threaded io_contexts ("shards"), one thread each, created on
// first use and shared by every client of the process. A task stays on the shard it was spawned
// on, and work moves to another in a few set ways: run_on and post_across (detail/handoff.hpp),
// a start gate opened where a permit is given back (detail/start_gate.hpp), plain posts (an
// abort, a task state's last reference) and concurrent channels (an outcome's wakeup);
// ARCHITECTURE.md's Threads section lists them all. The locks of the runtime, each held for a
// push, a pop or a swap and never across a wait or a completion: a task's outcome cell, place and
// wakeup channel (detail/task_state.hpp), the semaphore's queue and a start gate's state; beside
// them in detail/, a Pool's spare objects (detail/pool.hpp). Every other lock of the core and the
// add-on is in ARCHITECTURE.md's Locks section.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvane/detail/handoff.hpp"
#include "zorvane/detail/run_on.hpp"
#include "zorvane/detail/start_gate.hpp"
#include "zorvane/detail/task_state.hpp"
#include "zorvane/errors.hpp"
#include "zorvane/task_outcome.hpp"

namespace zorvane {

// A handle to a spawned task. Dropping it detaches the task (it runs on, unobserved);
// abort() stops it at its current wait.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_{std::move(state)} {}

  explicit operator bool() const noexcept { return state_ != nullptr; }
  bool is_finished() const noexcept { return state_ && state_->finished(); }
  void abort() const {
    if (state_) state_->abort();
  }

  // Waits for the task's outcome. Cancelling this wait leaves the task running.
  asio::awaitable<TaskOutcome<T>> join() {
    auto executor = co_await asio::this_coro::executor;
    auto wakeup = std::make_shared<detail::Wakeup>(executor, 1);
    state_->outcome().watch(wakeup, 0);
    auto [ec, tag] = co_await wakeup->async_receive(use_result);
    if (ec) co_return TaskOutcome<T>::cancelled();
    co_return state_->outcome().take();
  }

  // For a caller that waits on several tasks with one Wakeup (a task set, a hedged send).
  detail::OutcomeCell<T>& outcome() const { return state_->outcome(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

class Runtime {
 public:
  // The process-wide runtime, started on first use; an atexit hook stops and joins it.
  static Runtime& instance();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t shard_count() const noexcept { return shards_.size(); }
  // Round-robin over the shards.
  Executor next_executor() noexcept;
  Executor executor(std::size_t shard) const noexcept;

  // Starts `task` on `executor`. Exceptions become a Panicked outcome, never escape.
  template <class T>
  JoinHandle<T> spawn(Executor executor, asio::awaitable<Result<T>> task) {
    auto state = std::make_shared<detail::TaskState<T>>(std::move(executor));
    state->launch(std::move(task));
    return JoinHandle<T>{std::move(state)};
  }
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<Result<T>> task) {
    return spawn(next_executor(), std::move(task));
  }

  // Stops every shard and joins its thread. Idempotent; pending work is dropped, not run.
  void shutdown() noexcept;

 private:
  struct Shard;
  explicit Runtime(std::size_t shards);
  ~Runtime() = delete;  // lives until the process ends: stopped, never destroyed

  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> next_{0};
  std::once_flag shutdown_once_;
};

inline Runtime& runtime() { return Runtime::instance(); }

// Runs the task `make_task()` makes on `executor` and waits for it on the caller's: a request's
// exchange moves to the shard that owns its connection while the caller's frame stays where it
// is. The task is made there, so its frames are allocated and freed by one thread. Aborting the
// caller aborts the task at its current wait, and the caller resumes once the task has unwound;
// an exception there (or from `make_task`) is rethrown here. Called on `executor`'s own shard,
// it runs the task in place: no hand-off at all.
template <class MakeTask,
          class T = typename detail::TaskValue<std::invoke_result_t<MakeTask&>>::type>
asio::awaitable<Result<T>> run_on(Executor executor, MakeTask make_task) {
  if (detail::runs_here(executor)) co_return co_await make_task();
  detail::StartRemote<T, MakeTask> start{std::move(executor), std::move(make_task)};
  std::optional<Result<T>> result = co_await detail::suspend(asio::use_awaitable, std::move(start));
  if (!result) co_return ClientError::cancellation("Request cancelled");
  co_return std::move(*result);
}

template <class T>
asio::awaitable<Result<T>> run_on(Executor executor, asio::awaitable<Result<T>> task) {
  return run_on(std::move(executor),
                [task = std::move(task)]() mutable { return std::move(task); });
}

class Permit;
class PermitTicket;
namespace detail {
struct SemaphoreWaiter;
}

// A fair (FIFO) counting semaphore with owned permits, safe from any shard. A place in the queue
// can be taken before the wait (PermitTicket), so tasks started in order are served in that
// order whichever shard reaches the wait first. Its queue is guarded by one mutex, taken for a
// push, a pop or a flag on each place, never across a wait or a completion.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes the next place in the queue now (granted at once if a permit is free).
  PermitTicket enqueue();
  asio::awaitable<Result<Permit, std::string>> acquire_owned();
  std::size_t available_permits() const;

  // Makes `limit` (at least 1) the number of permits out at once, from any thread. A raise
  // grants the places waiting at once, in queue order; a lower takes back free permits and then
  // the next ones given back, so nothing new starts until fewer than `limit` are out.
  void set_limit(std::size_t limit);
  std::size_t limit() const;

 private:
  friend class Permit;
  friend class PermitTicket;
  friend struct detail::SemaphoreWaiter;
  explicit Semaphore(std::size_t permits) : permits_{permits}, limit_{permits} {}
  void release(bool in_place = false) noexcept;

  mutable std::mutex mutex_;
  std::size_t permits_;
  std::size_t limit_;
  std::size_t owed_ = 0;  // permits out beyond a lowered limit: kept as they come back
  std::vector<std::shared_ptr<detail::SemaphoreWaiter>> queue_;  // FIFO from head_
  std::size_t head_ = 0;
};

// One permit; destroying it gives it back.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : semaphore_{std::move(other.semaphore_)} {}
  Permit& operator=(Permit&& other) noexcept;
  ~Permit();
  explicit operator bool() const noexcept { return semaphore_ != nullptr; }

  // Gives the permit back now, from a shard's handler (a coroutine's body, not a teardown): a
  // task whose place comes up with it starts right here, before any other handler of this shard
  // runs. The request that freed the permit has just let go of its client, and the next one
  // then finds that client first.
  void pass_on() noexcept;

 private:
  friend class Semaphore;
  friend class PermitTicket;
  explicit Permit(std::shared_ptr<Semaphore> semaphore) : semaphore_{std::move(semaphore)} {}
  std::shared_ptr<Semaphore> semaphore_;
};

// A place in a semaphore's queue. Dropping it, or cancelling its wait, gives the place up, and
// a permit granted to it meanwhile goes back.
class PermitTicket {
 public:
  PermitTicket() = default;
  PermitTicket(PermitTicket&&) noexcept = default;
  PermitTicket& operator=(PermitTicket&& other) noexcept;
  ~PermitTicket();

  // The permit, or the reason there is none (the wait was cancelled).
  asio::awaitable<Result<Permit, std::string>> wait();

  // A gate on `executor` (the caller's) that opens when this place is granted; the ticket is
  // then waited on as usual, and finds its permit at once.
  detail::StartGate start_gate(Executor executor);

 private:
  friend class Semaphore;
  PermitTicket(std::shared_ptr<Semaphore> semaphore,
               std::shared_ptr<detail::SemaphoreWaiter> waiter)
      : semaphore_{std::move(semaphore)}, waiter_{std::move(waiter)} {}
  void give_up() noexcept;

  std::shared_ptr<Semaphore> semaphore_;
  std::shared_ptr<detail::SemaphoreWaiter> waiter_;
};

// Outcomes of a group of tasks in the order they finish. Used from one coroutine (one shard).
// Destroying the set aborts every task still running.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(Executor waiter, std::size_t capacity)
      : wakeup_{std::make_shared<detail::Wakeup>(waiter, capacity == 0 ? 1 : capacity)} {
    tasks_.reserve(capacity);
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(Executor executor, asio::awaitable<Result<T>> task) {
    adopt(runtime().spawn(executor, std::move(task)));
  }

  // Takes the task's place in `semaphore`'s queue now and starts it when that place comes up:
  // on `executor` (the caller's) if it comes up at once, else on the shard that gave the permit
  // back (see detail::StartGate). `make_task(ticket)` builds it around its place, then. A queued
  // task is only what `make_task` holds, so it must own what it captures.
  template <class MakeTask>
  void spawn_in_turn(Executor executor, Semaphore& semaphore, MakeTask make_task) {
    PermitTicket ticket = semaphore.enqueue();
    detail::StartGate gate = ticket.start_gate(executor);  // before the ticket moves into the task
    adopt(JoinHandle<T>{detail::spawn_gated<T>(
        executor, std::move(gate),
        [make_task = std::move(make_task), ticket = std::move(ticket)]() mutable {
          return make_task(std::move(ticket));
        })});
  }

  std::size_t pending() const noexcept { return pending_; }

  // The next outcome in completion order, or nothing when no task is left.
  asio::awaitable<std::optional<TaskOutcome<T>>> next() {
    if (pending_ == 0) co_return std::nullopt;
    auto [ec, tag] = co_await wakeup_->async_receive(use_result);
    if (ec) co_return TaskOutcome<T>::cancelled();
    --pending_;
    TaskOutcome<T> outcome = tasks_[tag].outcome().take();
    tasks_[tag] = JoinHandle<T>{};
    co_return outcome;
  }

  void abort_all() {
    for (auto& task : tasks_)
      if (task) task.abort();
  }

 private:
  void adopt(JoinHandle<T> handle) {
    handle.outcome().watch(wakeup_, tasks_.size());
    tasks_.push_back(std::move(handle));
    ++pending_;
  }

  std::shared_ptr<detail::Wakeup> wakeup_;
  std::vector<JoinHandle<T>> tasks_;
  std::size_t pending_ = 0;
};

// False when the surrounding task was aborted before the delay ran out, or when there is no timer
// to wait with: a shard's first timer makes its reactor, which needs descriptors of its own.
asio::awaitable<bool> sleep_for(std::chrono::nanoseconds delay);

// Lets the handlers queued on this shard run before the caller goes on.
inline asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A long fan-out yields this often, so the first tasks go out, and their answers are taken,
// while the rest are still being spawned.
inline constexpr std::size_t kFanOutSlice = 256;

// Whether a fan-out that has spawned `spawned` tasks yields now: once the first `in_flight`
// (which may start at once) are spawned, so they go out before the rest are queued, and then
// every slice.
inline bool fan_out_yields(std::size_t spawned, std::size_t in_flight) noexcept {
  return spawned == in_flight || spawned % kFanOutSlice == 0;
}

}  // namespace zorvane
