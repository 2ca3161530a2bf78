// The one buffer that texts read together share.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/detail/pool.hpp"
#include "zorvane/http.hpp"

namespace zorvane {
namespace {

// Text buffers are filled on the JS thread and freed on whichever thread sends their last
// request. Fresh ones for every call come from the kernel: a page fault every 4 KB on the JS
// thread, then a trim or unmap that flushes the TLB of every core the process runs on. A few
// go round instead; the bounds keep what an idle process holds to a few megabytes.
struct SpareBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity;
};

struct SpareCapacity {
  std::size_t operator()(const SpareBuffer& spare) const noexcept { return spare.capacity; }
};

using BufferPool = detail::Pool<SpareBuffer, SpareCapacity>;

// Never destroyed: a buffer may come back while the process exits.
BufferPool& pool() {
  static BufferPool& pool =
      *new BufferPool{{.max_kept = 16, .min_size = 64 * 1024, .max_size = 1024 * 1024}};
  return pool;
}

// A buffer of at least `size` bytes, and its capacity.
std::pair<char*, std::size_t> take_buffer(std::size_t size) {
  if (!pool().keeps(size)) return {new char[size], size};
  if (std::optional<SpareBuffer> spare = pool().take(size)) {
    return {spare->bytes.release(), spare->capacity};
  }
  // Rounded up so that a kept buffer fits the next chunk of about the same size.
  const std::size_t capacity = std::bit_ceil(size);
  return {new char[capacity], capacity};
}

}  // namespace

void RecycleTextBuffer::operator()(char* buffer) const noexcept {
  pool().give(SpareBuffer{std::unique_ptr<char[]>{buffer}, capacity});
}

void PackedTexts::reserve_more(std::size_t more) {
  const std::size_t needed = used() + more;
  if (needed <= capacity) return;
  auto [buffer, got] = take_buffer(std::max(needed, capacity * 2));
  std::unique_ptr<char[], RecycleTextBuffer> larger{buffer, RecycleTextBuffer{got}};
  if (used() > 0) std::memcpy(larger.get(), bytes.get(), used());
  bytes = std::move(larger);
  capacity = got;
}

}  // namespace zorvane
