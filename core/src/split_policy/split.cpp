// Cutting a call's texts into batches. Every text lands in exactly one batch, unchanged and in
// input order; batches are never empty.
#include "zorvane/split_policy.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace zorvane {
namespace {

std::string take(const std::string& text) { return text; }
std::string take(std::string& text) { return std::move(text); }

// Shared by the copying `split` and the consuming config path, which moves the texts instead:
// a call may carry a large corpus and nothing needs the input list afterwards.
template <class Texts>
std::vector<Batch> split_by_chars(Texts&& texts, SplitPolicy policy) {
  std::vector<Batch> batches;
  Batch current;
  std::size_t current_chars = 0;
  auto close_current = [&] {
    if (current.empty()) return;
    batches.push_back(std::move(current));
    current = Batch{};
    current_chars = 0;
  };
  for (auto& text : texts) {
    std::size_t chars = count_chars(text);
    if (chars > policy.max_chars_per_request) {
      close_current();
      batches.push_back(Batch{});
      batches.back().push_back(take(text));
      continue;
    }
    // Strict: a batch may total exactly the budget.
    if (current.size() >= policy.batch_size ||
        current_chars + chars > policy.max_chars_per_request) {
      close_current();
    }
    current.push_back(take(text));
    current_chars += chars;
  }
  close_current();
  return batches;
}

}  // namespace

std::size_t count_chars(std::string_view utf8) noexcept {
  std::size_t count = 0;
  for (char byte : utf8) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

std::vector<Batch> split(const std::vector<std::string>& texts, SplitPolicy policy) {
  return split_by_chars(texts, policy);
}

std::vector<Batch> create_batches_with_config(std::vector<std::string> texts,
                                              const RequestProcessingConfig& config) {
  if (auto budget = config.max_chars_per_request()) {
    return split_by_chars(std::move(texts), SplitPolicy{*budget, config.batch_size()});
  }
  // A validated config never has a zero batch size.
  const std::size_t batch_size = config.batch_size();
  std::vector<Batch> batches;
  batches.reserve((texts.size() + batch_size - 1) / batch_size);
  for (std::size_t start = 0; start < texts.size(); start += batch_size) {
    std::size_t end = std::min(texts.size(), start + batch_size);
    batches.emplace_back(std::make_move_iterator(texts.begin() + start),
                         std::make_move_iterator(texts.begin() + end));
  }
  return batches;
}

}  // namespace zorvane
