// The one buffer that texts read together share.
#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "zorvane/http.hpp"

namespace zorvane {
namespace {

// Text buffers are filled on the JS thread and freed on whichever thread sends their last
// request. Fresh ones for every call come from the kernel: a page fault every 4 KB on the JS
// thread, then a trim or unmap that flushes the TLB of every core the process runs on. A few
// go round instead; the bounds keep what an idle process holds to a few megabytes.
class BufferPool {
 public:
  static constexpr std::size_t kMinKept = 64 * 1024;
  static constexpr std::size_t kMaxKept = 1024 * 1024;
  static constexpr std::size_t kCount = 16;

  BufferPool() { free_.reserve(kCount); }

  // A buffer of at least `size` bytes, and its capacity.
  std::pair<char*, std::size_t> take(std::size_t size) {
    if (size >= kMinKept && size <= kMaxKept) {
      std::lock_guard lock{mutex_};
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < size) continue;
        auto found = *it;
        free_.erase(it);
        return found;
      }
    }
    // Rounded up so that a kept buffer fits the next chunk of about the same size.
    const std::size_t capacity = size >= kMinKept && size <= kMaxKept ? std::bit_ceil(size) : size;
    return {new char[capacity], capacity};
  }

  void give(char* buffer, std::size_t capacity) noexcept {
    if (capacity >= kMinKept && capacity <= kMaxKept) {
      std::lock_guard lock{mutex_};
      if (free_.size() < kCount) {
        free_.emplace_back(buffer, capacity);
        return;
      }
    }
    delete[] buffer;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<char*, std::size_t>> free_;
};

// Never destroyed: a buffer may come back while the process exits.
BufferPool& pool() {
  static BufferPool& pool = *new BufferPool;
  return pool;
}

}  // namespace

void RecycleTextBuffer::operator()(char* buffer) const noexcept { pool().give(buffer, capacity); }

void PackedTexts::reserve_more(std::size_t more) {
  const std::size_t needed = used() + more;
  if (needed <= capacity) return;
  auto [buffer, got] = pool().take(std::max(needed, capacity * 2));
  std::unique_ptr<char[], RecycleTextBuffer> larger{buffer, RecycleTextBuffer{got}};
  if (used() > 0) std::memcpy(larger.get(), bytes.get(), used());
  bytes = std::move(larger);
  capacity = got;
}

}  // namespace zorvane
