// One housekeeping thread, "zorvane-memory", started with the first call and never joined: it
// only ever waits or trims, and the process may exit while it does either. It exists because
// glibc keeps what its per-thread arenas free (see memory_return.hpp). It trims once calls have
// paused for kQuiet, and while they keep coming at most every kBusyInterval, only when
// kBusyFreeBytes lie free. Its cost: one idle thread, a lock per call begun and ended, and per
// trim about 0.1 ms per megabyte given back plus the page faults when the memory is wanted
// again. ZORVANE_MEMORY_RETURN=0 turns it off for the process: no thread, no malloc_trim.
#include "memory_return.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#endif

namespace zorvane::bindings {
namespace {

using Clock = std::chrono::steady_clock;

// A pause this long is the end of a burst of calls, not the gap between two calls in a loop.
constexpr auto kQuiet = std::chrono::milliseconds{100};
// While calls keep coming, trimming costs page faults when the memory is wanted again: only
// when this much lies free, and at most this often. A trim takes about 0.1 ms per megabyte.
constexpr auto kBusyInterval = std::chrono::seconds{2};
constexpr std::size_t kBusyFreeBytes = std::size_t{256} << 20;

#if defined(__GLIBC__)
std::size_t free_bytes() {
#if __GLIBC_PREREQ(2, 33)
  return mallinfo2().fordblks;
#else
  // The shipped add-on is built against glibc 2.31 and loads on newer ones too: it takes
  // mallinfo2 (glibc 2.33) where there is one, since mallinfo's int fields wrap past 2 GiB.
  struct Info2 {
    std::size_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks,
        keepcost;
  };
  static const auto info2 = reinterpret_cast<Info2 (*)()>(dlsym(RTLD_DEFAULT, "mallinfo2"));
  if (info2 != nullptr) return info2().fordblks;
  return static_cast<unsigned int>(mallinfo().fordblks);
#endif
}
#endif

void trim([[maybe_unused]] bool only_if_much_is_free) {
#if defined(__GLIBC__)
  if (only_if_much_is_free && free_bytes() < kBusyFreeBytes) return;
  malloc_trim(0);
#endif
}

bool switched_on() {
  const char* value = std::getenv("ZORVANE_MEMORY_RETURN");
  return value == nullptr || std::string_view{value} != "0";
}

class Housekeeper {
 public:
  void began() {
    std::lock_guard lock{mutex_};
    ++in_flight_;
    if (!started_) {
      started_ = true;
      std::thread{[this] { run(); }}.detach();
    }
  }

  void ended() {
    {
      std::lock_guard lock{mutex_};
      --in_flight_;
      ++ends_;
      freed_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
#if defined(__GLIBC__)
    // Named so that it can be told apart from the runtime's threads (ps -L, the lifecycle test).
    pthread_setname_np(pthread_self(), "zorvane-memory");
#endif
    std::unique_lock lock{mutex_};
    Clock::time_point last_busy_trim = Clock::now();
    for (;;) {
      wake_.wait(lock, [this] { return freed_; });
      if (in_flight_ == 0) {
        // Calls begun meanwhile, finished or not, restart the wait.
        const std::size_t seen = ends_;
        if (wake_.wait_for(lock, kQuiet, [&] { return in_flight_ > 0 || ends_ != seen; })) continue;
        freed_ = false;
        lock.unlock();
        trim(false);
        lock.lock();
        continue;
      }
      wake_.wait_until(lock, last_busy_trim + kBusyInterval, [this] { return in_flight_ == 0; });
      if (in_flight_ == 0) continue;
      last_busy_trim = Clock::now();
      lock.unlock();
      trim(true);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t in_flight_ = 0;
  std::size_t ends_ = 0;
  bool freed_ = false;  // a call ended since the last trim
  bool started_ = false;
};

// Null when switched off. Read once: the switch holds for the life of the process.
Housekeeper* housekeeper() {
  static Housekeeper* const instance =
      switched_on() ? new Housekeeper : nullptr;  // outlives static destructors
  return instance;
}

}  // namespace

void call_began() noexcept {
  try {
    if (Housekeeper* keeper = housekeeper()) keeper->began();
  } catch (...) {
    // No thread: memory is merely not trimmed.
  }
}

void call_ended() noexcept {
  if (Housekeeper* keeper = housekeeper()) keeper->ended();
}

}  // namespace zorvane::bindings
