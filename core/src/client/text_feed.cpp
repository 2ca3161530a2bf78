// The hand-over of texts still being read, and the rule for when it may be used: a channel
// sized so that sending never waits.
#include <algorithm>

#include "zorvane/client.hpp"

namespace zorvane {
namespace {

// A chunk stops growing at this many texts (or batches, when batches are this small): each
// one wakes the call's shard, and by then the first requests are long gone.
constexpr std::size_t kChunkTexts = 2048;
constexpr std::size_t kChunkBatches = 16;

std::size_t chunk_after(std::size_t sent, std::size_t total, std::size_t batch_size) noexcept {
  const std::size_t largest = std::max(kChunkBatches, kChunkTexts / batch_size) * batch_size;
  return std::min({std::max(sent, batch_size), largest, total - sent});
}

std::size_t chunks_of(std::size_t total, std::size_t batch_size) noexcept {
  std::size_t chunks = 0;
  for (std::size_t sent = 0; sent < total; ++chunks) sent += chunk_after(sent, total, batch_size);
  return chunks;
}

}  // namespace

bool texts_may_be_fed(std::size_t batch_size,
                      std::optional<std::size_t> max_chars_per_request) noexcept {
  return batch_size > 0 && !max_chars_per_request;
}

TextFeed::TextFeed(std::size_t total, std::size_t batch_size)
    : total_{total},
      batch_size_{std::max<std::size_t>(batch_size, 1)},
      // Room for every chunk and the failure that may follow them.
      channel_{runtime().next_executor(), chunks_of(total, batch_size_) + 1} {}

std::size_t TextFeed::next_chunk(std::size_t sent) const noexcept {
  return chunk_after(sent, total_, batch_size_);
}

void TextFeed::send(PackedTexts chunk) {
  channel_.try_send(boost::system::error_code{}, std::move(chunk));
}

void TextFeed::fail() { channel_.try_send(asio::error::operation_aborted, PackedTexts{}); }

asio::awaitable<std::optional<PackedTexts>> TextFeed::take() {
  auto [ec, chunk] = co_await channel_.async_receive(use_result);
  if (ec) co_return std::nullopt;
  co_return std::move(chunk);
}

}  // namespace zorvane
