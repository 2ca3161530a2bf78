// Where the batched engine takes its batches from: cut in advance, or cut as a feed's texts arrive.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/client.hpp"

namespace zorvane::detail {

// A call's batches in order: all cut before it starts, or cut from texts still arriving. A feed
// sends whole batches (its last chunk aside), so no batch spans two of its chunks.
class BatchSource {
 public:
  explicit BatchSource(std::vector<Batch> batches) : cut_{std::move(batches)} {
    count_ = cut_.size();
    for (const Batch& batch : cut_) texts_ += batch.size();
  }
  explicit BatchSource(std::shared_ptr<TextFeed> feed)
      : feed_{std::move(feed)},
        count_{(feed_->total() + feed_->batch_size() - 1) / feed_->batch_size()},
        texts_{feed_->total()} {}

  std::size_t count() const noexcept { return count_; }
  std::size_t text_count() const noexcept { return texts_; }

  // The next batch; nothing when the texts could not all be read. At most `count()` calls.
  asio::awaitable<std::optional<RequestTexts>> next() {
    if (!feed_) co_return RequestTexts{std::move(cut_[taken_++])};
    if (!chunk_ || at_ == chunk_->size()) {
      std::optional<PackedTexts> chunk = co_await feed_->take();
      if (!chunk || chunk->size() == 0) co_return std::nullopt;
      chunk_ = std::make_shared<const PackedTexts>(std::move(*chunk));
      at_ = 0;
    }
    const std::size_t count = std::min(chunk_->size() - at_, feed_->batch_size());
    RequestTexts batch{chunk_, at_, count};
    at_ += count;
    co_return batch;
  }

 private:
  std::vector<Batch> cut_;
  std::size_t taken_ = 0;
  std::shared_ptr<TextFeed> feed_;
  std::shared_ptr<const PackedTexts> chunk_;  // shared with the requests cut from it
  std::size_t at_ = 0;
  std::size_t count_ = 0;
  std::size_t texts_ = 0;
};

inline ClientError unread_texts_error() {
  return ClientError::invalid_parameter("The texts could not all be read");
}

// The batches of texts given whole, or sent through `feed`: taken as they come when the feed's
// batches are the config's, else gathered and cut as usual (a character budget needs them all).
inline asio::awaitable<Result<BatchSource>> batch_source(std::vector<std::string> texts,
                                                         std::shared_ptr<TextFeed> feed,
                                                         const RequestProcessingConfig& config) {
  if (feed && feed->batch_size() == config.batch_size() &&
      texts_may_be_fed(config.batch_size(), config.max_chars_per_request()))
    co_return BatchSource{std::move(feed)};
  if (feed) {
    texts.reserve(feed->total());
    while (texts.size() < feed->total()) {
      std::optional<PackedTexts> chunk = co_await feed->take();
      if (!chunk || chunk->size() == 0) co_return unread_texts_error();
      for (std::size_t i = 0; i < chunk->size(); ++i) texts.emplace_back((*chunk)[i]);
    }
  }
  co_return BatchSource{create_batches_with_config(std::move(texts), config)};
}

}  // namespace zorvane::detail
