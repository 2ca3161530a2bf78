// The buffers that carry an answer's bytes from the connection's shard to its decoder's, in
// pieces, used again by any shard. Locked for a push or a pop, never across a wait.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace zorvane::detail {

// A call keeps only a few connections busy, so decoding where their bytes arrive would load a few
// shards and leave the rest idle; the bytes cross to the decoding shard in pieces of this size,
// in order (post_across keeps it), and only the last piece is left to decode once the body ends.
// Each hand-over wakes the decoding shard: pieces of 256 KiB made 4-7 % less CPU and more answers
// a second than pieces of 128 KiB; larger ones gained nothing more and held more memory.
inline constexpr std::size_t kDecodeHandOverBytes = 256 * 1024;

// The pieces' buffers, used again rather than freed: allocated on one shard and freed on another,
// they came from malloc's per-thread arenas, which handed their pages back to the system and
// faulted them in again, about 35 pages for each large answer. Keeps at most kKept (20 MB), about
// what 32 answers in flight use: one gathering each, and the pieces queued at their decoders.
class PieceBuffers {
 public:
  static constexpr std::size_t kCapacity = kDecodeHandOverBytes + 64 * 1024;

  static std::string take() {
    {
      PieceBuffers& buffers = instance();
      std::lock_guard lock{buffers.mutex_};
      if (!buffers.spare_.empty()) {
        std::string piece = std::move(buffers.spare_.back());
        buffers.spare_.pop_back();
        return piece;
      }
    }
    std::string piece;
    piece.reserve(kCapacity);
    return piece;
  }

  static void give_back(std::string&& piece) noexcept {
    if (piece.capacity() < kCapacity || piece.capacity() > 2 * kCapacity) return;
    piece.clear();
    PieceBuffers& buffers = instance();
    std::lock_guard lock{buffers.mutex_};
    if (buffers.spare_.size() < kKept) buffers.spare_.push_back(std::move(piece));
  }

 private:
  static constexpr std::size_t kKept = 64;

  static PieceBuffers& instance() {
    static auto* buffers = new PieceBuffers{};  // never destroyed: shards use it until exit
    return *buffers;
  }

  PieceBuffers() { spare_.reserve(kKept); }

  std::mutex mutex_;
  std::vector<std::string> spare_;
};

}  // namespace zorvane::detail
