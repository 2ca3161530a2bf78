// The process-wide runtime: one single-threaded io_context per shard, started on first use,
// stopped and joined at process exit. Never destroyed, so nothing it still holds runs a
// destructor while the process tears down.
#include "zorvane/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

namespace zorvane {

struct Runtime::Shard {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

namespace {

std::size_t default_shard_count() {
  if (const char* env = std::getenv("ZORVANE_RUNTIME_THREADS")) {
    long n = std::strtol(env, nullptr, 10);
    if (n >= 1 && n <= 256) return static_cast<std::size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw == 0 ? 2 : hw, 2, 16);
}

Runtime* g_runtime = nullptr;

}  // namespace

Runtime::Runtime(std::size_t shards) {
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
  for (auto& shard : shards_) {
    shard->thread = std::thread([io = &shard->io] {
      // Tasks never throw out of a handler (run_task catches everything), but a stray
      // exception must not take the process down at an arbitrary point.
      for (;;) {
        try {
          io->run();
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
  asio::steady_timer timer{co_await asio::this_coro::executor, delay};
  auto [ec] = co_await timer.async_wait(use_result);
  co_return !ec;
}

namespace detail {

// Guarded by the semaphore's mutex.
struct SemaphoreWaiter {
  bool granted = false;
  bool consumed = false;   // the permit went to a Permit
  bool abandoned = false;  // nobody will take it: skip when granting
  std::shared_ptr<Wakeup> wakeup;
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
  std::vector<std::shared_ptr<detail::Wakeup>> wake;
  {
    std::lock_guard lock{mutex_};
    closed_ = true;
    for (std::size_t i = head_; i < queue_.size(); ++i)
      if (queue_[i]->wakeup) wake.push_back(queue_[i]->wakeup);
  }
  for (auto& w : wake) w->try_send(boost::system::error_code{}, 0);
}

void Semaphore::release() noexcept {
  std::shared_ptr<detail::Wakeup> wake;
  {
    std::lock_guard lock{mutex_};
    bool granted = false;
    while (head_ < queue_.size() && !granted) {
      std::shared_ptr<detail::SemaphoreWaiter> next = std::move(queue_[head_++]);
      if (next->abandoned) continue;
      next->granted = true;  // a ticket not yet awaited finds it when it waits
      wake = next->wakeup;
      granted = true;
    }
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
    if (!granted) ++permits_;
  }
  if (wake) wake->try_send(boost::system::error_code{}, 0);
}

asio::awaitable<Result<Permit, std::string>> PermitTicket::wait() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Wakeup> wakeup;
  {
    std::lock_guard lock{semaphore_->mutex_};
    if (waiter_->granted) {
      waiter_->consumed = true;
      co_return Permit{std::move(semaphore_)};
    }
    if (semaphore_->closed_) co_return std::string{"semaphore closed"};
    wakeup = std::make_shared<detail::Wakeup>(executor, 1);
    waiter_->wakeup = wakeup;
  }
  auto [ec, tag] = co_await wakeup->async_receive(use_result);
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

}  // namespace zorvane
