// The one buffer that texts read together share.
#include <algorithm>
#include <cstring>

#include "zorvane/http.hpp"

namespace zorvane {

void PackedTexts::reserve_more(std::size_t more) {
  const std::size_t needed = used() + more;
  if (needed <= capacity) return;
  const std::size_t grown = std::max(needed, capacity * 2);
  auto larger = std::make_unique_for_overwrite<char[]>(grown);
  if (used() > 0) std::memcpy(larger.get(), bytes.get(), used());
  bytes = std::move(larger);
  capacity = grown;
}

}  // namespace zorvane
