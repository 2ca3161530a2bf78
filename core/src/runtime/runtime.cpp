// The process-wide runtime: one single-threaded io_context per shard, started on first use,
// stopped and joined at process exit. Never destroyed, so nothing it still holds runs a
// destructor while the process tears down.
#include "zorvane/runtime.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "outbox.hpp"

namespace zorvane {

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

void report_stray(std::exception_ptr e) noexcept {
  try {
    const std::string line =
        "zorvane: internal error: an exception left a handler: " + detail::describe_exception(e) +
        "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
  }
}

}  // namespace

Runtime::Runtime(std::size_t shards) {
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
  for (auto& shard : shards_) {
    shard->thread = std::thread([io = &shard->io, outbox = &shard->outbox] {
      detail::enter_shard(outbox);
      // Tasks never throw out of a handler (run_task catches everything), but a stray
      // exception must not take the process down at an arbitrary point. Whatever it left
      // unfinished is a fault of ours, so it is said where a user sees it.
      for (;;) {
        try {
          run_shard(*io);
          return;
        } catch (...) {
          report_stray(std::current_exception());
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

}  // namespace zorvane
