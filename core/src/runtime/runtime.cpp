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

std::shared_ptr<Semaphore> Semaphore::create(Executor executor, std::size_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(executor, permits));
}

Semaphore::Semaphore(Executor executor, std::size_t permits)
    : tokens_{executor, std::max<std::size_t>(permits, 1)}, available_{permits} {
  for (std::size_t i = 0; i < permits; ++i) tokens_.try_send(boost::system::error_code{});
}

asio::awaitable<Result<Permit, std::string>> Semaphore::acquire_owned() {
  auto [ec] = co_await tokens_.async_receive(use_result);
  if (ec) {
    if (ec == asio::experimental::channel_errc::channel_closed) co_return std::string{"semaphore closed"};
    co_return ec.message();
  }
  available_.fetch_sub(1);
  co_return Permit{shared_from_this()};
}

std::size_t Semaphore::available_permits() const noexcept { return available_.load(); }

void Semaphore::close() noexcept { tokens_.close(); }

void Semaphore::release() noexcept {
  available_.fetch_add(1);
  tokens_.try_send(boost::system::error_code{});
}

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
