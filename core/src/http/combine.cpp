// Merging per-batch answers, already in batch order, into one call's answer. Items move, never
// copy; nothing is sorted, renumbered or dropped.
#include "zorvane/http.hpp"

#include <cstdint>
#include <iterator>
#include <limits>

namespace zorvane {
namespace {

// Folds batch answers one at a time into a running answer. Each combine overload hands its parts
// to fold_all, which calls the matching fold_answer with indices rising from 0, so item order is
// simply call order. Index 0 has to come first: it reserves room for the whole call and, for
// embeddings, supplies the model. The make functions then wrap merged rerank or classify items and
// their timings in a list response.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand: 4294967295 + 2
  // gives 1, so the maximum is returned.
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  // `from` keeps its size but holds moved-from elements; callers pass a `part` they own and drop
  // afterwards.
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// Leaves `all.object` untouched, so whoever starts the fold must set it, as combine does.
void fold_answer(CoreOpenAIEmbeddingsResponse& all, CoreOpenAIEmbeddingsResponse part,
                 std::size_t index, std::size_t total_count) {
  if (index == 0) {
    // Later batches' models are ignored even when they differ: one call names one model.
    all.model = std::move(part.model);
    // One allocation up front: three batches of 100 reserve 300, and later appends move no earlier
    // items. A low count costs only regrowth.
    all.data.reserve(total_count);
  }
  append(all.data, part.data);
  append(all.response_headers, part.response_headers);
  append(all.individual_request_times, part.individual_request_times);
  // The two totals saturate independently, so a huge count sticks at the maximum instead of
  // wrapping to a small one.
  all.usage.prompt_tokens = saturating_add(all.usage.prompt_tokens, part.usage.prompt_tokens);
  all.usage.total_tokens = saturating_add(all.usage.total_tokens, part.usage.total_tokens);
}

void fold_answer(RerankAnswer& all, RerankAnswer part, std::size_t index, std::size_t total_count) {
  if (index == 0) all.reserve(total_count);
  append(all, part);
}

void fold_answer(ClassifyAnswer& all, ClassifyAnswer part, std::size_t index,
                 std::size_t total_count) {
  if (index == 0) all.reserve(total_count);
  append(all, part);
}

namespace {

// With no parts the seed comes back unchanged, so an embeddings call yields a "list" with no data.
template <class Answer>
Answer fold_all(Answer all, std::vector<Answer> parts, std::size_t total_count) {
  for (std::size_t i = 0; i < parts.size(); ++i)
    fold_answer(all, std::move(parts[i]), i, total_count);
  return all;
}

}  // namespace

CoreOpenAIEmbeddingsResponse combine(std::vector<CoreOpenAIEmbeddingsResponse> parts,
                                     std::size_t total_count) {
  CoreOpenAIEmbeddingsResponse all;
  all.object = "list";
  return fold_all(std::move(all), std::move(parts), total_count);
}

RerankAnswer combine(std::vector<RerankAnswer> parts, std::size_t total_count) {
  return fold_all(RerankAnswer{}, std::move(parts), total_count);
}

ClassifyAnswer combine(std::vector<ClassifyAnswer> parts, std::size_t total_count) {
  return fold_all(ClassifyAnswer{}, std::move(parts), total_count);
}

namespace {

// Rerank and classify answers are assembled the same way.
template <class Response, class Data>
Response list_response(Data data, std::optional<double> total_time,
                       std::optional<std::vector<double>> request_times) {
  Response response;
  response.object = "list";
  response.data = std::move(data);
  // An absent time becomes -1.0, which keeps it distinct from a measured 0.0.
  response.total_time = total_time.value_or(-1.0);
  // Without request times the field keeps its default from construction.
  if (request_times) response.individual_request_times = std::move(*request_times);
  return response;
}

}  // namespace

CoreRerankResponse CoreRerankResponse::make(RerankAnswer data, std::optional<double> total_time,
                                            std::optional<std::vector<double>> request_times) {
  return list_response<CoreRerankResponse>(std::move(data), total_time, std::move(request_times));
}

CoreClassificationResponse CoreClassificationResponse::make(
    ClassifyAnswer data, std::optional<double> total_time,
    std::optional<std::vector<double>> request_times) {
  return list_response<CoreClassificationResponse>(std::move(data), total_time,
                                                   std::move(request_times));
}

}  // namespace zorvane
