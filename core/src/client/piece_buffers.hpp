// The buffers that carry an answer's bytes, piece by piece, from its connection's shard to the
// shard that decodes it. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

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
struct PieceBuffers {
  static constexpr std::size_t kCapacity = kDecodeHandOverBytes + 64 * 1024;
  static constexpr std::size_t kKept = 64;

  // An empty string with room for at least kCapacity bytes.
  static std::string take();
  // Keeps `piece` for the next take when it is of the pieces' size and there is room.
  static void give_back(std::string&& piece) noexcept;
};

}  // namespace zorvane::detail
