// The one pool of the pieces' buffers, shared by every decoder of the process.
#include "piece_buffers.hpp"

#include <optional>
#include <utility>

#include "zorvane/detail/pool.hpp"

namespace zorvane::detail {
namespace {

struct StringCapacity {
  std::size_t operator()(const std::string& piece) const noexcept { return piece.capacity(); }
};

using PiecePool = Pool<std::string, StringCapacity>;

PiecePool& pieces() {
  static auto* pool = new PiecePool{{.max_kept = PieceBuffers::kKept,
                                     .min_size = PieceBuffers::kCapacity,
                                     .max_size = 2 * PieceBuffers::kCapacity}};
  return *pool;  // never destroyed: shards use it until exit
}

}  // namespace

std::string PieceBuffers::take() {
  if (std::optional<std::string> piece = pieces().take()) return std::move(*piece);
  std::string piece;
  piece.reserve(kCapacity);
  return piece;
}

void PieceBuffers::give_back(std::string&& piece) noexcept {
  if (!pieces().keeps(piece.capacity())) return;
  piece.clear();
  pieces().give(std::move(piece));
}

}  // namespace zorvane::detail
