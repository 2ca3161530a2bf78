// Whether a batch's answer fits the batch it answers, in the server's own numbering (before the
// call shifts it): an item read under another text's index is silently wrong data, worse than a
// failed call. Every message reads "The server answered ... for a batch of N texts".
#include "zorvane/http.hpp"

#include <string_view>

namespace zorvane {
namespace {

std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string refusal(std::string what, std::size_t texts) {
  return "The server answered " + what + " for a batch of " + counted(texts, "text");
}

Result<Unit, std::string> check_count(std::size_t count, std::string_view noun, std::size_t texts) {
  if (count != texts) return refusal(counted(count, noun), texts);
  return Unit{};
}

// `article` and `noun` name one item: "an" "embedding".
template <class Items>
Result<Unit, std::string> check_indices(const Items& items, std::string_view article,
                                        std::string_view noun, std::size_t texts) {
  std::vector<bool> seen(texts);
  for (const auto& item : items) {
    if (item.index < texts && !seen[item.index]) {
      seen[item.index] = true;
      continue;
    }
    const std::string which = std::string(noun) + " with index " + std::to_string(item.index);
    if (item.index >= texts) return refusal(std::string(article) + " " + which, texts);
    return refusal("more than one " + which, texts);
  }
  return Unit{};
}

}  // namespace

Result<Unit, std::string> check_answer(const CoreOpenAIEmbeddingsResponse& answer,
                                       std::size_t texts) {
  if (auto fits = check_count(answer.data.size(), "embedding", texts); !fits) return fits;
  return check_indices(answer.data, "an", "embedding", texts);
}

Result<Unit, std::string> check_answer(const RerankAnswer& answer, std::size_t texts) {
  return check_indices(answer, "a", "rerank result", texts);
}

Result<Unit, std::string> check_answer(const ClassifyAnswer& answer, std::size_t texts) {
  return check_count(answer.size(), "classification", texts);
}

}  // namespace zorvane
