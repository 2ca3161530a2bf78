// The process-wide runtime: one single-threaded io_context per shard, started on first use,
// stopped and joined at process exit. Never destroyed, so nothing it still holds runs a
// destructor while the process tears down.
#include "zorvane/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

namespace zorvane {

namespace detail {

// What a shard's thread has gathered for other shards in its current burst of handlers. Owned by
// its shard, so what is still in it when the runtime stops is never run or destroyed.
struct Outbox {
  asio::io_context* home = nullptr;
  std::vector<std::pair<asio::io_context*, std::vector<Deferred>>> pending;

  std::vector<Deferred>& pending_for(asio::io_context* destination) {
    for (auto& [where, items] : pending)
      if (where == destination) return items;
    return pending.emplace_back(destination, std::vector<Deferred>{}).second;
  }

  void send(asio::io_context* destination) {
    std::vector<Deferred> items;
    items.swap(pending_for(destination));
    asio::post(destination->get_executor(), [items = std::move(items)]() mutable {
      for (Deferred& item : items) {
        try {
          item();
        } catch (...) {  // as a lone handler's would be: dropped, and the rest still run
        }
      }
    });
  }
};

}  // namespace detail

struct Runtime::Shard {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  detail::Outbox outbox{&io, {}};
  std::thread thread;
};

namespace {

// The cores this process may run on (a CPU set or a container's limit narrows them), not
// those the machine has.
std::size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

// A setting from the environment, when it is set to a number in [lowest, highest].
std::optional<long> env_number(const char* name, long lowest, long highest) {
  const char* env = std::getenv(name);
  if (!env) return std::nullopt;
  long n = std::strtol(env, nullptr, 10);
  if (n < lowest || n > highest) return std::nullopt;
  return n;
}

std::size_t default_shard_count() {
  if (auto n = env_number("ZORVANE_RUNTIME_THREADS", 1, 256)) return static_cast<std::size_t>(*n);
  return std::clamp<std::size_t>(usable_cores(), 2, 16);
}

Runtime* g_runtime = nullptr;

// A shard that has just run out of work polls for a while before it blocks: work handed over
// by another shard is then picked up without waking a sleeping thread (an epoll_ctl and a
// futex or two on each side). Only with cores to spare; 0 turns it off.
std::chrono::microseconds spin_window() {
  if (auto n = env_number("ZORVANE_RUNTIME_SPIN_US", 0, 10000))
    return std::chrono::microseconds{*n};
  return std::chrono::microseconds{usable_cores() >= 4 ? 20 : 0};
}

void run_shard(asio::io_context& io) {
  static const auto window = spin_window();
  if (window.count() == 0) {
    io.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto last_work = Clock::now();
  while (!io.stopped()) {
    if (io.poll() > 0) {
      last_work = Clock::now();
      continue;
    }
    if (Clock::now() - last_work < window) continue;
    if (io.run_one() == 0) return;
    last_work = Clock::now();
  }
}

}  // namespace

namespace detail {

namespace {
thread_local Outbox* t_outbox = nullptr;  // null on threads that are not shards

// The io_context behind `executor`, or null when it is not one's.
asio::io_context* context_of(const Executor& executor) noexcept {
  const auto* io_executor = executor.target<asio::io_context::executor_type>();
  return io_executor ? &io_executor->context() : nullptr;
}

}  // namespace

asio::io_context* current_shard() noexcept { return t_outbox ? t_outbox->home : nullptr; }

bool runs_here(const Executor& executor) noexcept {
  return t_outbox && context_of(executor) == t_outbox->home;
}

void post_across(const Executor& target, Deferred fn) {
  asio::io_context* destination = context_of(target);
  Outbox* outbox = t_outbox;
  if (!outbox || !destination || destination == outbox->home) {
    asio::post(target, std::move(fn));
    return;
  }
  std::vector<Deferred>& items = outbox->pending_for(destination);
  items.push_back(std::move(fn));
  if (items.size() == 1)
    asio::post(outbox->home->get_executor(), [outbox, destination] { outbox->send(destination); });
}

}  // namespace detail

Runtime::Runtime(std::size_t shards) {
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
  for (auto& shard : shards_) {
    shard->thread = std::thread([io = &shard->io, outbox = &shard->outbox] {
      detail::t_outbox = outbox;
      // Tasks never throw out of a handler (run_task catches everything), but a stray
      // exception must not take the process down at an arbitrary point.
      for (;;) {
        try {
          run_shard(*io);
          return;
        } catch (...) {
        }
      }
    });
  }
}

Runtime& Runtime::instance() {
  static Runtime* runtime = [] {
    g_runtime = new Runtime(default_shard_count());
    // process.exit() and uncaught exceptions run no Node cleanup: join the threads here,
    // before the statics they might touch are destroyed.
    std::atexit([] { g_runtime->shutdown(); });
    return g_runtime;
  }();
  return *runtime;
}

Executor Runtime::next_executor() noexcept {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % shards_.size();
  return shards_[i]->io.get_executor();
}

Executor Runtime::executor(std::size_t shard) const noexcept {
  return shards_[shard % shards_.size()]->io.get_executor();
}

void Runtime::shutdown() noexcept {
  std::call_once(shutdown_once_, [this] {
    for (auto& shard : shards_) {
      shard->work.reset();
      shard->io.stop();
    }
    for (auto& shard : shards_) {
      if (!shard->thread.joinable()) continue;
      if (shard->thread.get_id() == std::this_thread::get_id())
        shard->thread.detach();  // exit() called from a task: it cannot join itself
      else
        shard->thread.join();
    }
  });
}

namespace detail {

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.what();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

asio::awaitable<bool> sleep_for(std::chrono::nanoseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> timer;
  try {
    timer.emplace(executor, delay);
  } catch (const boost::system::system_error&) {
    co_return false;  // the shard's reactor could not be made (out of descriptors)
  }
  auto [ec] = co_await timer->async_wait(use_result);
  co_return !ec;
}

namespace detail {

// A parked wait: its completion handler, resumed on its own executor. Fired at most once, by
// whoever moves it out of the waiter under the semaphore's lock.
class PermitWake {
 public:
  virtual ~PermitWake() = default;
  // `in_place`: called from a shard's handler that may run the waiter's start right away.
  virtual void fire(boost::system::error_code ec, bool in_place = false) = 0;
};

// Guarded by the semaphore's mutex.
struct SemaphoreWaiter {
  bool granted = false;
  bool consumed = false;   // the permit went to a Permit
  bool abandoned = false;  // nobody will take it: skip when granting
  std::unique_ptr<PermitWake> wake;
};

namespace {

template <class Handler>
class PermitWakeFor final : public PermitWake {
 public:
  PermitWakeFor(Handler handler, asio::cancellation_slot slot)
      : work_{asio::make_work_guard(handler)}, handler_{std::move(handler)}, slot_{slot} {}

  void fire(boost::system::error_code ec, bool) override {
    post_completion(work_.get_executor(), std::move(handler_), slot_, ec);
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
  asio::cancellation_slot slot_;
};

}  // namespace

// Lives in the waiting coroutine's cancellation slot; runs on its executor.
struct PermitWaitCancel {
  PermitWaitCancel(const std::shared_ptr<Semaphore>& owner, const std::shared_ptr<SemaphoreWaiter>& parked)
      : semaphore{owner}, waiter{parked} {}

  std::weak_ptr<Semaphore> semaphore;
  std::weak_ptr<SemaphoreWaiter> waiter;

  void operator()(asio::cancellation_type type) const {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    auto owner = semaphore.lock();
    auto parked = waiter.lock();
    if (!owner || !parked) return;
    std::unique_ptr<PermitWake> wake;
    {
      std::lock_guard lock{owner->mutex_};
      wake = std::move(parked->wake);
    }
    if (wake) wake->fire(asio::error::operation_aborted);
  }
};

// Checks and parks under one lock, so a grant can never fall between the two.
struct InitiatePermitWait {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Semaphore> semaphore,
                  std::shared_ptr<SemaphoreWaiter> waiter) const {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<PermitWake> wake =
        std::make_unique<PermitWakeFor<Handler>>(std::move(handler), slot);
    {
      std::lock_guard lock{semaphore->mutex_};
      if (!waiter->granted && !semaphore->closed_) {
        if (slot.is_connected()) slot.template emplace<PermitWaitCancel>(semaphore, waiter);
        waiter->wake = std::move(wake);
      }
    }
    if (wake) wake->fire({});
  }
};

}  // namespace detail

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

PermitTicket Semaphore::enqueue() {
  auto waiter = std::make_shared<detail::SemaphoreWaiter>();
  {
    std::lock_guard lock{mutex_};
    if (permits_ > 0 && head_ == queue_.size() && !closed_) {
      --permits_;
      waiter->granted = true;
    } else {
      queue_.push_back(waiter);
    }
  }
  return PermitTicket{shared_from_this(), std::move(waiter)};
}

asio::awaitable<Result<Permit, std::string>> Semaphore::acquire_owned() {
  PermitTicket ticket = enqueue();
  co_return co_await ticket.wait();
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock{mutex_};
  return permits_;
}

void Semaphore::close() {
  std::vector<std::unique_ptr<detail::PermitWake>> wake;
  {
    std::lock_guard lock{mutex_};
    closed_ = true;
    for (std::size_t i = head_; i < queue_.size(); ++i)
      if (queue_[i]->wake) wake.push_back(std::move(queue_[i]->wake));
  }
  for (auto& w : wake) w->fire({});
}

void Semaphore::release(bool in_place) noexcept {
  std::unique_ptr<detail::PermitWake> wake;
  {
    std::lock_guard lock{mutex_};
    bool granted = false;
    while (head_ < queue_.size() && !granted) {
      std::shared_ptr<detail::SemaphoreWaiter> next = std::move(queue_[head_++]);
      if (next->abandoned) continue;
      next->granted = true;  // a ticket not yet awaited finds it when it waits
      wake = std::move(next->wake);
      granted = true;
    }
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
    if (!granted) ++permits_;
  }
  if (wake) wake->fire({}, in_place);
}

asio::awaitable<Result<Permit, std::string>> PermitTicket::wait() {
  {
    std::lock_guard lock{semaphore_->mutex_};
    if (waiter_->granted) {
      waiter_->consumed = true;
      co_return Permit{std::move(semaphore_)};
    }
    if (semaphore_->closed_) co_return std::string{"semaphore closed"};
  }
  auto [ec] = co_await asio::async_initiate<decltype(use_result), void(boost::system::error_code)>(
      detail::InitiatePermitWait{}, use_result, semaphore_, waiter_);
  {
    std::lock_guard lock{semaphore_->mutex_};
    // A grant that raced a cancelled wait still counts: the caller drops the permit if it must.
    if (waiter_->granted) {
      waiter_->consumed = true;
      co_return Permit{std::move(semaphore_)};
    }
    waiter_->abandoned = true;
    if (semaphore_->closed_) co_return std::string{"semaphore closed"};
  }
  co_return ec ? ec.message() : std::string{"woken without a permit"};
}

void PermitTicket::give_up() noexcept {
  if (!semaphore_ || !waiter_) return;
  bool give_back = false;
  {
    std::lock_guard lock{semaphore_->mutex_};
    if (waiter_->granted && !waiter_->consumed) {
      waiter_->consumed = true;
      give_back = true;
    }
    waiter_->abandoned = true;
  }
  if (give_back) semaphore_->release();
  semaphore_.reset();
  waiter_.reset();
}

namespace {

void open_gate(std::shared_ptr<StartGate::State> gate, Executor where) {
  StartGate::Start start;
  {
    std::lock_guard lock{gate->mutex};
    gate->open = true;
    start = std::move(gate->start);
    gate->start = nullptr;
  }
  if (start) start(std::move(where));
}

class GateWake final : public detail::PermitWake {
 public:
  explicit GateWake(std::shared_ptr<StartGate::State> gate) : gate_{std::move(gate)} {}

  void fire(boost::system::error_code, bool in_place) override {
    asio::io_context* shard = detail::current_shard();
    if (shard && in_place) return open_gate(std::move(gate_), shard->get_executor());
    Executor where = shard ? Executor{shard->get_executor()} : gate_->executor;
    asio::post(where, [gate = std::move(gate_), where] { open_gate(gate, where); });
  }

 private:
  std::shared_ptr<StartGate::State> gate_;
};

}  // namespace

void StartGate::when_open(Start start) {
  {
    std::lock_guard lock{state_->mutex};
    if (!state_->open) {
      state_->start = std::move(start);
      return;
    }
  }
  start(state_->executor);
}

StartGate PermitTicket::start_gate(Executor executor) {
  auto gate = std::make_shared<StartGate::State>(std::move(executor));
  std::lock_guard lock{semaphore_->mutex_};
  if (waiter_->granted || semaphore_->closed_)
    gate->open = true;  // not shared yet
  else
    waiter_->wake = std::make_unique<GateWake>(gate);
  return StartGate{std::move(gate)};
}

PermitTicket& PermitTicket::operator=(PermitTicket&& other) noexcept {
  if (this != &other) {
    give_up();
    semaphore_ = std::move(other.semaphore_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

PermitTicket::~PermitTicket() { give_up(); }

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (semaphore_) semaphore_->release();
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

Permit::~Permit() {
  if (semaphore_) semaphore_->release();
}

void Permit::pass_on() noexcept {
  if (auto semaphore = std::move(semaphore_)) semaphore->release(true);
}

}  // namespace zorvane
