// Decoded answers against the batches they answer, then merged as a call merges them: whether
// an answer fits its batch must be what a plain reading of the rule says, and the merged answer
// must hold every fitting batch's items in batch order, under the call's own numbering, with
// the counts and sums right; folding one answer at a time must give what combine gives.
//
// Input: the endpoint (a byte: embeddings, rerank or classify), the number of batches (a byte,
// 1 to 8), the texts of each (a byte each, 0 to 32), then the batches' answers, split at 0xFF
// bytes (never part of a valid answer).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane/http.hpp"

namespace {

using zorvane::ClassifyAnswer;
using zorvane::CoreOpenAIEmbeddingsResponse;
using zorvane::RerankAnswer;

// Aborting is what makes the fuzzer record the input as a crash.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void expect(bool holds, const std::string& what) {
  if (!holds) fail(what);
}

// The rule as it reads: one embedding or list of labels per text; embeddings' and rerank
// results' indices below the batch's texts and none twice.
template <class Items>
bool indices_fit(const Items& items, std::size_t texts) {
  // insert reports false for an index already seen. For 3 texts, indices 0, 2, 2 fail at the third
  // item and a lone 3 fails at once; a list that is merely short passes.
  std::set<std::size_t> seen;
  for (const auto& item : items) {
    if (item.index >= texts || !seen.insert(item.index).second) return false;
  }
  return true;
}
// With as many rows as texts, all in range and none twice, each text has exactly one row, though
// the rows may come in any order.
bool fits(const CoreOpenAIEmbeddingsResponse& a, std::size_t texts) {
  return a.data.size() == texts && indices_fit(a.data, texts);
}
// No size is asked for: a rerank answer may leave texts out, or be empty.
bool fits(const RerankAnswer& a, std::size_t texts) { return indices_fit(a, texts); }
// Entries carry no index; an entry's position says which text it belongs to.
bool fits(const ClassifyAnswer& a, std::size_t texts) { return a.size() == texts; }

// Floats are compared by their bits, so a NaN equals its own copy and 0.0 differs from -0.0. If
// either side is not a float vector, the variant's own comparison decides.
bool same_embedding(const zorvane::CoreEmbeddingVariant& a,
                    const zorvane::CoreEmbeddingVariant& b) {
  const auto* fa = std::get_if<zorvane::FloatVector>(&a);
  const auto* fb = std::get_if<zorvane::FloatVector>(&b);
  if (fa == nullptr || fb == nullptr) return a == b;
  return fa->size() == fb->size() &&
         std::equal(fa->begin(), fa->end(), fb->begin(), [](float x, float y) {
           return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
         });
}

bool same(const zorvane::CoreOpenAIEmbeddingData& a, const zorvane::CoreOpenAIEmbeddingData& b) {
  return a.object == b.object && a.index == b.index && same_embedding(a.embedding, b.embedding);
}
// The score is compared by bits for the same reason as the floats of an embedding.
bool same(const zorvane::CoreRerankResult& a, const zorvane::CoreRerankResult& b) {
  return a.index == b.index &&
         std::bit_cast<std::uint64_t>(a.score) == std::bit_cast<std::uint64_t>(b.score) &&
         a.text == b.text;
}
// The four-iterator form of std::equal is false when the lengths differ, so no size check is
// needed first.
bool same(const std::vector<zorvane::CoreClassificationResult>& a,
          const std::vector<zorvane::CoreClassificationResult>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.label == y.label &&
           std::bit_cast<std::uint64_t>(x.score) == std::bit_cast<std::uint64_t>(y.score);
  });
}

template <class T>
bool same_list(const std::vector<T>& a, const std::vector<T>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const T& x, const T& y) { return same(x, y); });
}

// Besides the rows this compares the usage, headers and request times, which the other two answer
// types do not have; they use the template below.
bool same_answer(const CoreOpenAIEmbeddingsResponse& a, const CoreOpenAIEmbeddingsResponse& b) {
  return a.object == b.object && a.model == b.model &&
         a.usage.prompt_tokens == b.usage.prompt_tokens &&
         a.usage.total_tokens == b.usage.total_tokens && a.response_headers == b.response_headers &&
         a.individual_request_times == b.individual_request_times && same_list(a.data, b.data);
}
template <class Answer>
bool same_answer(const Answer& a, const Answer& b) {
  return same_list(a, b);
}

// Where one fitting batch lies in the merged numbering. parts and answers run in step, entry k of
// one describing entry k of the other.
struct Part {
  std::size_t start;  // the call's index of the batch's first text
  std::size_t texts;
};

// Shifted into the call's numbering, as the call does before merging.
void shift(CoreOpenAIEmbeddingsResponse& a, std::size_t start) {
  for (auto& item : a.data) item.index += start;
}
void shift(RerankAnswer& a, std::size_t start) {
  for (auto& item : a) item.index += start;
}
// Nothing to shift, as position alone numbers these entries; the overload is there so that run can
// treat the three answer types alike.
void shift(ClassifyAnswer&, std::size_t) {}

// Sums are kept in 64 bits and capped at the end: 4,294,967,290 + 10 gives 4,294,967,295, not the
// 4 that 32-bit wrapping would leave.
std::uint32_t saturated(std::uint64_t sum) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// Relies on each answer having passed the check, and so having exactly as many rows as its batch
// has texts: row i of batch k must then stand at parts[k].start + i.
void check_merged(const CoreOpenAIEmbeddingsResponse& all,
                  const std::vector<CoreOpenAIEmbeddingsResponse>& answers,
                  const std::vector<Part>& parts, std::size_t total) {
  expect(all.object == "list", "merged object");
  // Checked before the loop, which indexes all.data without further tests.
  expect(all.data.size() == total, "merged row count");
  std::uint64_t prompt = 0, tokens = 0;
  std::vector<zorvane::HeaderMap> headers;
  std::vector<double> times;
  std::vector<bool> seen(total);
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const CoreOpenAIEmbeddingsResponse& a = answers[k];
    for (std::size_t i = 0; i < a.data.size(); ++i) {
      const auto& row = all.data[parts[k].start + i];
      expect(same(row, a.data[i]), "a merged row is not its batch's row in its place");
      // The range test has to come before seen is indexed. It looks at the row's index, which may
      // differ from its place, since a batch's rows keep the order they were answered in.
      expect(row.index >= parts[k].start && row.index < parts[k].start + parts[k].texts,
             "a merged row's index outside its batch");
      expect(!seen[row.index], "two merged rows of one index");
      seen[row.index] = true;
    }
    prompt += a.usage.prompt_tokens;
    tokens += a.usage.total_tokens;
    // Headers and times are expected one batch after another, in batch order.
    headers.insert(headers.end(), a.response_headers.begin(), a.response_headers.end());
    times.insert(times.end(), a.individual_request_times.begin(), a.individual_request_times.end());
  }
  expect(all.usage.prompt_tokens == saturated(prompt), "prompt tokens");
  expect(all.usage.total_tokens == saturated(tokens), "total tokens");
  expect(all.response_headers == headers, "merged headers");
  expect(all.individual_request_times == times, "merged times");
  // The model is the first fitting answer's, and empty if no answer fitted.
  expect(answers.empty() ? all.model.empty() : all.model == answers[0].model, "merged model");
}

// Results are followed with a running position, since a batch of 3 texts may have only 1 result.
// total is therefore the size of the index space, not the expected number of results.
void check_merged(const RerankAnswer& all, const std::vector<RerankAnswer>& answers,
                  const std::vector<Part>& parts, std::size_t total) {
  std::size_t at = 0;
  std::vector<bool> seen(total);
  for (std::size_t k = 0; k < answers.size(); ++k) {
    for (const auto& result : answers[k]) {
      // The bound is tested first, so a merged answer that is too short fails here instead of
      // being read past its end.
      expect(at < all.size() && same(all[at], result), "a merged result out of its place");
      expect(result.index >= parts[k].start && result.index < parts[k].start + parts[k].texts,
             "a merged result's index outside its batch");
      expect(!seen[result.index], "two merged results of one index");
      seen[result.index] = true;
      ++at;
    }
  }
  // Catches results left over in the merged answer after the last batch's.
  expect(at == all.size(), "merged result count");
}

void check_merged(const ClassifyAnswer& all, const std::vector<ClassifyAnswer>& answers,
                  const std::vector<Part>&, std::size_t total) {
  // Makes all[at++] below stay in bounds: each fitting answer has one entry per text, and total is
  // the sum of those texts.
  expect(all.size() == total, "merged entry count");
  std::size_t at = 0;
  for (const ClassifyAnswer& a : answers) {
    for (const auto& entry : a) expect(same(all[at++], entry), "a merged entry out of its place");
  }
}

std::string counted(std::size_t n) { return std::to_string(n) + (n == 1 ? " text" : " texts"); }

template <class Answer>
void run(const std::vector<std::size_t>& texts, const std::vector<std::string>& bodies) {
  std::vector<Answer> answers;  // the fitting ones, shifted
  std::vector<Part> parts;
  std::size_t total = 0;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    // A mutable copy of the batch's own body; batches beyond the last body are given an empty
    // string.
    std::string body = k < bodies.size() ? bodies[k] : "";
    zorvane::Result<Answer, std::string> read = zorvane::read_json<Answer>(body);
    // An answer that cannot be decoded adds nothing to total, so the batches after it are numbered
    // as if it had not been there.
    if (!read) continue;
    Answer answer = std::move(read).value();
    const zorvane::Result<zorvane::Unit, std::string> checked =
        zorvane::check_answer(answer, texts[k]);
    // Compared in both directions, before refused answers are skipped: refusing a fitting answer
    // is as much a failure as accepting an unfitting one.
    expect(static_cast<bool>(checked) == fits(answer, texts[k]),
           "check_answer disagrees with the rule for a batch of " + counted(texts[k]));
    if (!checked) {
      const std::string& why = checked.error();
      // Only the start and the end of the message are fixed, the end naming the batch's size in
      // the singular or plural; the reason in between is free.
      expect(why.starts_with("The server answered ") &&
                 why.ends_with(" for a batch of " + counted(texts[k])),
             "a refusal in other words: " + why);
      continue;
    }
    // Shifts by the total before this batch is added to it. With fitting batches of 3 and 2 texts
    // and a refused one between them, the starts are 0 and 3, and index 1 of the last becomes 4.
    shift(answer, total);
    parts.push_back({total, texts[k]});
    total += texts[k];
    answers.push_back(std::move(answer));
  }

  // Items move into the merged answer: the checks compare against copies.
  Answer folded = zorvane::combine(std::vector<Answer>{}, total);
  // Folds in batch order, with total already the final count and k counting the fitting answers
  // only.
  for (std::size_t k = 0; k < answers.size(); ++k)
    zorvane::fold_answer(folded, answers[k], k, total);
  const Answer combined = zorvane::combine(answers, total);
  // The detailed checks below look at combined alone; this equality is what extends them to the
  // folded answer.
  expect(same_answer(folded, combined), "folding one at a time differs from combine");
  check_merged(combined, answers, parts, total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned kind = data[0] % 3;
  // The byte is reduced to 1 to 8, so a value of 8 wraps to one batch. The size must then be
  // tested again, as that many text counts have to follow.
  const std::size_t batches = 1 + data[1] % 8;
  if (size < 2 + batches) return 0;
  std::vector<std::size_t> texts;
  // Modulo 33 keeps 32 within reach and lets a batch have 0 texts, which only an empty answer
  // fits.
  for (std::size_t k = 0; k < batches; ++k) texts.push_back(data[2 + k] % 33);
  std::vector<std::string> bodies;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2 + batches, size - 2 - batches);
  // Stops at one body per batch, leaving any further bytes unused. Without another 0xFF, find
  // gives npos and substr takes all that is left as the last body; for three batches, two bodies
  // around one 0xFF leave the third batch without its own.
  while (bodies.size() < batches) {
    const std::size_t split = rest.find('\xff');
    bodies.emplace_back(rest.substr(0, split));
    if (split == std::string_view::npos) break;
    rest.remove_prefix(split + 1);
  }
  switch (kind) {
    case 0: run<CoreOpenAIEmbeddingsResponse>(texts, bodies); break;
    case 1: run<RerankAnswer>(texts, bodies); break;
    default: run<ClassifyAnswer>(texts, bodies); break;
  }
  return 0;
}
