// Spare objects kept for reuse instead of freed: buffers and parsers that one thread makes and
// another frees, where malloc would hand their pages back and fault them in again. Safe from any
// thread; the lock is held only for one push or one pop, never while an object is made or freed.
#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zorvane::detail {

// Every object counts as size 0: a pool that only bounds how many it keeps.
struct NoSize {
  template <class T>
  constexpr std::size_t operator()(const T&) const noexcept {
    return 0;
  }
};

struct PoolCaps {
  std::size_t max_kept = std::numeric_limits<std::size_t>::max();
  // Objects outside [min_size, max_size] (as SizeOf measures them) are freed, not kept.
  std::size_t min_size = 0;
  std::size_t max_size = std::numeric_limits<std::size_t>::max();
};

template <class T, class SizeOf = NoSize>
class Pool {
 public:
  explicit Pool(PoolCaps caps) : caps_{caps} {
    // Room for every object it may keep, so that a push never allocates under the lock.
    if (caps_.max_kept <= kReservedUpTo) free_.reserve(caps_.max_kept);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  bool keeps(std::size_t size) const noexcept {
    return size >= caps_.min_size && size <= caps_.max_size;
  }

  // The most recently kept object of at least `size`, or none.
  std::optional<T> take(std::size_t size = 0) {
    std::lock_guard lock{mutex_};
    for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
      if (SizeOf{}(*it) < size) continue;
      std::optional<T> found{std::move(*it)};
      free_.erase(std::next(it).base());
      return found;
    }
    return std::nullopt;
  }

  // Keeps `object` while there is room and its size is kept, else frees it (after the lock).
  void give(T object) noexcept {
    if (!keeps(SizeOf{}(object))) return;
    std::lock_guard lock{mutex_};
    if (free_.size() >= caps_.max_kept) return;
    try {
      free_.push_back(std::move(object));
    } catch (...) {
      // Only an unbounded pool can need more room; without it the object is freed.
    }
  }

  std::size_t kept() const {
    std::lock_guard lock{mutex_};
    return free_.size();
  }

 private:
  static constexpr std::size_t kReservedUpTo = 1024;

  const PoolCaps caps_;
  mutable std::mutex mutex_;
  std::vector<T> free_;
};

}  // namespace zorvane::detail
