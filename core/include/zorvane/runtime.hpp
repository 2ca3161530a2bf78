// The process-wide asynchronous runtime and its few primitives, a thin layer over Asio.
// The runtime is a set of single-threaded io_contexts ("shards"), one thread each, created on
// first use and shared by every client of the process. A task stays on the shard it was spawned
// on; handing work between shards happens only where a caller asks for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvane/errors.hpp"

namespace zorvane {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// The one completion token of the core: expected errors come back as values.
inline constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

// How a task ended: it returned (a value or a ClientError), it threw (panicked), or it was
// aborted before it returned.
template <class T>
class TaskOutcome {
 public:
  enum class State { Finished, Panicked, Cancelled };

  TaskOutcome() : state_{State::Cancelled} {}  // channels need a default; it means "aborted"
  static TaskOutcome finished(Result<T> result) { return TaskOutcome{std::move(result)}; }
  static TaskOutcome panicked(std::string description) {
    TaskOutcome o;
    o.state_ = State::Panicked;
    o.panic_ = std::move(description);
    return o;
  }
  static TaskOutcome cancelled() { return TaskOutcome{}; }

  State state() const noexcept { return state_; }
  Result<T>& result() & { return *result_; }
  Result<T>&& result() && { return *std::move(result_); }
  const std::string& panic_description() const noexcept { return panic_; }

 private:
  explicit TaskOutcome(Result<T> result) : state_{State::Finished}, result_{std::move(result)} {}

  State state_;
  std::optional<Result<T>> result_;
  std::string panic_;
};

namespace detail {

// Wakes whoever waits on a task: a channel of tags, one per watched task.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

std::string describe_exception(std::exception_ptr e);

// Shared by a running task, its join handle and the task set that owns it. The outcome is
// written once by the task's shard and read by a waiter after its wakeup; `mutex_` only orders
// that hand-over, the watcher registration and a gated task's start against an abort (two
// parties, never contended for long).
template <class T>
class TaskState {
 public:
  explicit TaskState(Executor executor) : executor_{executor} {}

  // The executor it runs on; a gated task's is set when it starts (see start_on).
  Executor executor() const {
    std::lock_guard lock{mutex_};
    return executor_;
  }

  // Any thread. The task sees a terminal cancellation at its current or next wait; one that has
  // not started yet ends here, unstarted.
  void abort() {
    if (finished_.load(std::memory_order_acquire)) return;
    std::function<void()> drop;
    Executor where;
    {
      std::lock_guard lock{mutex_};
      if (before_start_) {
        drop = std::move(before_start_);
        before_start_ = nullptr;
      } else {
        where = executor_;
      }
    }
    if (drop) return drop();
    asio::post(where, [self = this->shared_from_this_()] {
      if (self->finished_.load(std::memory_order_acquire)) return;
      self->aborted_ = true;
      self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  // Any thread. `tag` is sent to `wakeup` once the task has finished (at once if it has).
  void watch(std::shared_ptr<Wakeup> wakeup, std::size_t tag) {
    {
      std::lock_guard lock{mutex_};
      if (!finished_.load(std::memory_order_relaxed)) {
        watchers_.emplace_back(std::move(wakeup), tag);
        return;
      }
    }
    wakeup->try_send(boost::system::error_code{}, tag);
  }

  // After a wakeup: moves the outcome out (once).
  TaskOutcome<T> take_outcome() {
    std::lock_guard lock{mutex_};
    return std::move(*outcome_);
  }

  // The task's shard only.
  void finish(TaskOutcome<T> outcome) {
    // Once aborted, whatever the task made of its cut-short waits is not its answer.
    if (aborted_) outcome = TaskOutcome<T>::cancelled();
    std::vector<std::pair<std::shared_ptr<Wakeup>, std::size_t>> watchers;
    {
      std::lock_guard lock{mutex_};
      outcome_.emplace(std::move(outcome));
      finished_.store(true, std::memory_order_release);
      watchers.swap(watchers_);
    }
    for (auto& [wakeup, tag] : watchers) wakeup->try_send(boost::system::error_code{}, tag);
  }

  bool aborted() const noexcept { return aborted_; }  // the task's shard only
  // Before it is shared: what an abort does to a task that has not started yet (drop its body,
  // finish as cancelled).
  void hold_until_start(std::function<void()> drop) { before_start_ = std::move(drop); }
  // Any thread, once: the held task starts on `where`; false when an abort came first.
  bool start_on(Executor where) {
    std::lock_guard lock{mutex_};
    if (!before_start_) return false;
    before_start_ = nullptr;
    executor_ = std::move(where);
    return true;
  }
  asio::cancellation_slot slot() { return signal_.slot(); }
  void set_self(std::weak_ptr<TaskState> self) { self_ = std::move(self); }

 private:
  std::shared_ptr<TaskState> shared_from_this_() { return self_.lock(); }

  Executor executor_;                 // mutex_ until the task has started
  asio::cancellation_signal signal_;  // emitted on executor_ only
  bool aborted_ = false;              // executor_ only
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  std::optional<TaskOutcome<T>> outcome_;
  std::vector<std::pair<std::shared_ptr<Wakeup>, std::size_t>> watchers_;
  std::weak_ptr<TaskState> self_;
  std::function<void()> before_start_;  // mutex_
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<Result<T>> task, std::shared_ptr<TaskState<T>> state) {
  try {
    Result<T> result = co_await std::move(task);
    state->finish(TaskOutcome<T>::finished(std::move(result)));
  } catch (...) {
    state->finish(TaskOutcome<T>::panicked(describe_exception(std::current_exception())));
  }
}

}  // namespace detail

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
    state_->watch(wakeup, 0);
    auto [ec, tag] = co_await wakeup->async_receive(use_result);
    if (ec) co_return TaskOutcome<T>::cancelled();
    co_return state_->take_outcome();
  }

  detail::TaskState<T>& state() const { return *state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Opens when a PermitTicket's place is granted (or its semaphore is closed), on the shard that
// gave the permit back when a shard did: a task started there is already where the request just
// finished, and usually takes the client just freed (see Permit::pass_on). Made by
// PermitTicket::start_gate().
class StartGate {
 public:
  using Start = std::function<void(Executor)>;

  StartGate() = default;
  // Runs `start(where)` at once, on the gate's executor, if the gate is open; else when it
  // opens, on the executor it opens on. Call on the gate's executor, once.
  void when_open(Start start);

  struct State {
    explicit State(Executor e) : executor{std::move(e)} {}
    Executor executor;  // where it opens when no shard gave the permit back
    std::mutex mutex;
    bool open = false;
    Start start;
  };

 private:
  friend class PermitTicket;
  explicit StartGate(std::shared_ptr<State> state) : state_{std::move(state)} {}
  std::shared_ptr<State> state_;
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
    auto state = std::make_shared<detail::TaskState<T>>(executor);
    state->set_self(state);
    launch(state, std::move(task));
    return JoinHandle<T>{std::move(state)};
  }

  // Like spawn, but the task is made, by `make_task()`, and started only when `gate` opens (its
  // place in a semaphore's queue is granted), on the executor the gate opens on; until then it
  // is what `make_task` holds, and an abort drops that unstarted. Call on `executor`, the gate's.
  template <class T, class MakeTask>
  JoinHandle<T> spawn_gated(Executor executor, StartGate gate, MakeTask make_task);
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<Result<T>> task) {
    return spawn(next_executor(), std::move(task));
  }

  // Stops every shard and joins its thread. Idempotent; pending work is dropped, not run.
  void shutdown() noexcept;

 private:
  template <class T>
  static void launch(std::shared_ptr<detail::TaskState<T>> state, asio::awaitable<Result<T>> task) {
    auto slot = state->slot();
    Executor executor = state->executor();
    // The coroutine's cancellation state lives in the signal's storage, and co_spawn still
    // touches it after the task body has returned: the state outlives the whole spawn, up to
    // a handler posted after the completion.
    asio::co_spawn(executor, detail::run_task<T>(std::move(task), state),
                   asio::bind_cancellation_slot(slot, [state](std::exception_ptr) mutable {
                     Executor ex = state->executor();
                     asio::post(ex, [keep = std::move(state)] {});
                   }));
  }

  struct Shard;
  explicit Runtime(std::size_t shards);
  ~Runtime() = delete;  // lives until the process ends: stopped, never destroyed

  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> next_{0};
  std::once_flag shutdown_once_;
};

inline Runtime& runtime() { return Runtime::instance(); }

template <class T, class MakeTask>
JoinHandle<T> Runtime::spawn_gated(Executor executor, StartGate gate, MakeTask make_task) {
  auto state = std::make_shared<detail::TaskState<T>>(executor);
  state->set_self(state);
  auto maker = std::make_shared<std::optional<MakeTask>>(std::move(make_task));
  detail::TaskState<T>* raw = state.get();  // the hook lives in the state: no cycle
  state->hold_until_start([raw, maker] {
    maker->reset();
    raw->finish(TaskOutcome<T>::cancelled());
  });
  gate.when_open([state, maker](Executor where) {
    if (!state->start_on(std::move(where))) return;  // aborted before its turn came
    std::optional<asio::awaitable<Result<T>>> task;
    try {
      task.emplace((**maker)());
    } catch (...) {
      maker->reset();
      state->finish(TaskOutcome<T>::panicked(detail::describe_exception(std::current_exception())));
      return;
    }
    maker->reset();
    launch(state, std::move(*task));
  });
  return JoinHandle<T>{std::move(state)};
}

namespace detail {

// A move-only callable, run once.
class Deferred {
 public:
  template <class F>
  explicit Deferred(F fn) : impl_{std::make_unique<Impl<F>>(std::move(fn))} {}
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn{std::move(f)} {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// The io_context of the shard this thread runs, or null off the runtime's threads.
asio::io_context* current_shard() noexcept;
// Whether this thread is the one that runs `executor`'s shard.
bool runs_here(const Executor& executor) noexcept;

// Posts `fn` to run on `target`. From one shard to another, what one burst of handlers posts to
// a destination is gathered and sent there as one handler once the burst has run: waking an idle
// shard costs a system call and an interrupt, and requests come and go in bursts. The order of
// everything posted this way from one thread to one destination is kept.
void post_across(const Executor& target, Deferred fn);

template <class F>
void post_across(const Executor& target, F fn) {
  post_across(target, Deferred{std::move(fn)});
}

// Completes an async operation from any thread: `handler` runs on `executor` (its own), and its
// cancellation slot, which may be touched only there, is cleared first.
template <class Handler, class... Args>
void post_completion(Executor executor, Handler handler, asio::cancellation_slot slot, Args... args) {
  post_across(executor, [handler = std::move(handler), slot, ... args = std::move(args)]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::move(args)...);
  });
}

// The task's cancellation signal, emitted on the task's executor only. co_spawn still touches it
// after the completion handler has run, so the last reference is dropped by a later handler there.
struct RemoteTask {
  explicit RemoteTask(Executor e) : executor{std::move(e)} {}
  Executor executor;
  asio::cancellation_signal signal;
};

// Lives in the caller's cancellation slot; runs on the caller's executor.
class ForwardCancel {
 public:
  explicit ForwardCancel(std::weak_ptr<RemoteTask> task) : task_{std::move(task)} {}
  void operator()(asio::cancellation_type type) const {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    if (auto task = task_.lock()) {
      Executor where = task->executor;
      post_across(where, [task = std::move(task)] { task->signal.emit(asio::cancellation_type::terminal); });
    }
  }

 private:
  std::weak_ptr<RemoteTask> task_;
};

template <class T>
asio::awaitable<std::optional<Result<T>>> optional_result(asio::awaitable<Result<T>> task) {
  co_return co_await std::move(task);
}

template <class A>
struct TaskValue {};
template <class T>
struct TaskValue<asio::awaitable<Result<T>>> {
  using type = T;
};

template <class T, class MakeTask>
struct InitiateRunOn {
  template <class Handler>
  void operator()(Handler handler, Executor executor, MakeTask make_task) const {
    asio::cancellation_slot caller_slot = asio::get_associated_cancellation_slot(handler);
    auto remote = std::make_shared<RemoteTask>(executor);
    if (caller_slot.is_connected()) caller_slot.template emplace<ForwardCancel>(remote);
    auto work = asio::make_work_guard(handler);
    auto done = [handler = std::move(handler), work = std::move(work), caller_slot,
                 remote](std::exception_ptr e, std::optional<Result<T>> result) mutable {
      post_completion(work.get_executor(), std::move(handler), caller_slot, e, std::move(result));
      work.reset();
      Executor where = remote->executor;
      asio::post(where, [keep = std::move(remote)] {});
    };
    // Started through the same hand-off as a later cancellation, so the two arrive in order.
    post_across(executor, [executor, remote, make_task = std::move(make_task), done = std::move(done)]() mutable {
      std::optional<asio::awaitable<std::optional<Result<T>>>> task;
      try {
        task.emplace(optional_result<T>(make_task()));
      } catch (...) {
        done(std::current_exception(), std::nullopt);
        return;
      }
      asio::co_spawn(executor, std::move(*task),
                     asio::bind_cancellation_slot(remote->signal.slot(), std::move(done)));
    });
  }
};

}  // namespace detail

// Runs the task `make_task()` makes on `executor` and waits for it on the caller's: a request's
// exchange moves to the shard that owns its connection while the caller's frame stays where it
// is. The task is made there, so its frames are allocated and freed by one thread. Aborting the
// caller aborts the task at its current wait, and the caller resumes once the task has unwound;
// an exception there (or from `make_task`) is rethrown here. Called on `executor`'s own shard,
// it runs the task in place.
template <class MakeTask, class T = typename detail::TaskValue<std::invoke_result_t<MakeTask&>>::type>
asio::awaitable<Result<T>> run_on(Executor executor, MakeTask make_task) {
  if (detail::runs_here(executor)) co_return co_await make_task();  // no hand-off at all
  std::optional<Result<T>> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<Result<T>>)>(
          detail::InitiateRunOn<T, MakeTask>{}, asio::use_awaitable, std::move(executor), std::move(make_task));
  if (!result) co_return ClientError::cancellation("Request cancelled");
  co_return std::move(*result);
}

template <class T>
asio::awaitable<Result<T>> run_on(Executor executor, asio::awaitable<Result<T>> task) {
  return run_on(std::move(executor), [task = std::move(task)]() mutable { return std::move(task); });
}

class Semaphore;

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
  // back (see StartGate). `make_task(ticket)` builds it around its place, then. A queued task is
  // only what `make_task` holds, so it must own what it captures.
  template <class MakeTask>
  void spawn_in_turn(Executor executor, Semaphore& semaphore, MakeTask make_task);

  std::size_t pending() const noexcept { return pending_; }

  // The next outcome in completion order, or nothing when no task is left.
  asio::awaitable<std::optional<TaskOutcome<T>>> next() {
    if (pending_ == 0) co_return std::nullopt;
    auto [ec, tag] = co_await wakeup_->async_receive(use_result);
    if (ec) co_return TaskOutcome<T>::cancelled();
    --pending_;
    TaskOutcome<T> outcome = tasks_[tag].state().take_outcome();
    tasks_[tag] = JoinHandle<T>{};
    co_return outcome;
  }

  void abort_all() {
    for (auto& task : tasks_)
      if (task) task.abort();
  }

 private:
  void adopt(JoinHandle<T> handle) {
    handle.state().watch(wakeup_, tasks_.size());
    tasks_.push_back(std::move(handle));
    ++pending_;
  }

  std::shared_ptr<detail::Wakeup> wakeup_;
  std::vector<JoinHandle<T>> tasks_;
  std::size_t pending_ = 0;
};

// A fair (FIFO) counting semaphore with owned permits, safe from any shard. A place in the queue
// can be taken before the wait (PermitTicket), so tasks started in order are served in that
// order whichever shard reaches the wait first. Its queue is the one lock of a call.
class Semaphore;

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

namespace detail {
struct SemaphoreWaiter;
struct PermitWaitCancel;
struct InitiatePermitWait;
}

// A place in a semaphore's queue. Dropping it, or cancelling its wait, gives the place up, and
// a permit granted to it meanwhile goes back.
class PermitTicket {
 public:
  PermitTicket() = default;
  PermitTicket(PermitTicket&&) noexcept = default;
  PermitTicket& operator=(PermitTicket&& other) noexcept;
  ~PermitTicket();

  // The permit, or the reason there is none (the semaphore was closed, the wait cancelled).
  asio::awaitable<Result<Permit, std::string>> wait();

  // A gate on `executor` (the caller's) that opens when this place is granted; the ticket is
  // then waited on as usual, and finds its permit at once.
  StartGate start_gate(Executor executor);

 private:
  friend class Semaphore;
  PermitTicket(std::shared_ptr<Semaphore> semaphore, std::shared_ptr<detail::SemaphoreWaiter> waiter)
      : semaphore_{std::move(semaphore)}, waiter_{std::move(waiter)} {}
  void give_up() noexcept;

  std::shared_ptr<Semaphore> semaphore_;
  std::shared_ptr<detail::SemaphoreWaiter> waiter_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);

  // Takes the next place in the queue now (granted at once if a permit is free).
  PermitTicket enqueue();
  asio::awaitable<Result<Permit, std::string>> acquire_owned();
  std::size_t available_permits() const;
  void close();

 private:
  friend class Permit;
  friend class PermitTicket;
  friend struct detail::PermitWaitCancel;
  friend struct detail::InitiatePermitWait;
  explicit Semaphore(std::size_t permits) : permits_{permits} {}
  void release(bool in_place = false) noexcept;

  mutable std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  std::vector<std::shared_ptr<detail::SemaphoreWaiter>> queue_;  // FIFO from head_
  std::size_t head_ = 0;
};

template <class T>
template <class MakeTask>
void TaskSet<T>::spawn_in_turn(Executor executor, Semaphore& semaphore, MakeTask make_task) {
  PermitTicket ticket = semaphore.enqueue();
  StartGate gate = ticket.start_gate(executor);  // before the ticket moves into the task
  adopt(runtime().spawn_gated<T>(executor, std::move(gate),
                                 [make_task = std::move(make_task), ticket = std::move(ticket)]() mutable {
                                   return make_task(std::move(ticket));
                                 }));
}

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
