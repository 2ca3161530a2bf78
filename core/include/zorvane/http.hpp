// The wire records of the three endpoints, their compact JSON writing (keys in declaration
// order) and strict reading (one value; unknown keys skipped; named keys required and never
// repeated), and how per-batch answers combine. Values only: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvane/errors.hpp"
#include "zorvane/split_policy.hpp"

namespace zorvane {

using HeaderMap = std::map<std::string, std::string>;
// The generic JSON value of batch POST: objects are sorted maps; integers, unsigned integers
// and floats stay apart.
using JsonValue = nlohmann::json;

struct CoreOpenAIEmbeddingsRequest {
  std::vector<std::string> input;
  std::string model;
  std::optional<std::string> encoding_format;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> user;
};

// Base64 text is kept as received, never decoded.
struct Base64Embedding {
  std::string text;
  friend bool operator==(const Base64Embedding&, const Base64Embedding&) = default;
};
using FloatVector = std::vector<float>;
using CoreEmbeddingVariant = std::variant<Base64Embedding, FloatVector>;

struct CoreOpenAIEmbeddingData {
  std::string object;
  CoreEmbeddingVariant embedding;
  std::size_t index = 0;
};

struct CoreOpenAIUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;
};

struct CoreOpenAIEmbeddingsResponse {
  std::string object;
  std::vector<CoreOpenAIEmbeddingData> data;
  std::string model;
  CoreOpenAIUsage usage;
  double total_time = -1.0;
  std::vector<double> individual_request_times;
  std::vector<HeaderMap> response_headers;
};

struct CoreRerankRequest {
  std::string query;
  bool raw_scores = false;
  bool return_text = false;
  std::vector<std::string> texts;
  bool truncate = false;
  std::string truncation_direction;
};

struct CoreRerankResult {
  std::size_t index = 0;
  double score = 0;
  std::optional<std::string> text;
};

struct CoreClassifyRequest {
  std::vector<std::vector<std::string>> inputs;  // one single-text list per text
  bool raw_scores = false;
  bool truncate = false;
  std::string truncation_direction;
};

struct CoreClassificationResult {
  std::string label;
  double score = 0;
};

// One batch's answers.
using RerankAnswer = std::vector<CoreRerankResult>;
using ClassifyAnswer = std::vector<std::vector<CoreClassificationResult>>;

struct CoreRerankResponse {
  std::string object;
  RerankAnswer data;
  double total_time = -1.0;
  std::vector<double> individual_request_times;
  std::vector<HeaderMap> response_headers;

  static CoreRerankResponse make(RerankAnswer data, std::optional<double> total_time = {},
                                 std::optional<std::vector<double>> request_times = {});
};

struct CoreClassificationResponse {
  std::string object;
  ClassifyAnswer data;
  double total_time = -1.0;
  std::vector<double> individual_request_times;
  std::vector<HeaderMap> response_headers;

  static CoreClassificationResponse make(ClassifyAnswer data, std::optional<double> total_time = {},
                                         std::optional<std::vector<double>> request_times = {});
};

// Compact JSON bodies; non-ASCII written as UTF-8 bytes.
std::string write_json(const CoreOpenAIEmbeddingsRequest& request);
std::string write_json(const CoreRerankRequest& request);
std::string write_json(const CoreClassifyRequest& request);
std::string write_json(const JsonValue& value);

// Strict readers. The error is the reader's description of what is wrong. `body` may be
// grown by a few bytes of padding; its content is left unchanged.
template <class T>
struct WireReader;

template <>
struct WireReader<CoreOpenAIEmbeddingsResponse> {
  static Result<CoreOpenAIEmbeddingsResponse, std::string> read(std::string& body);
};
template <>
struct WireReader<RerankAnswer> {
  static Result<RerankAnswer, std::string> read(std::string& body);
};
template <>
struct WireReader<ClassifyAnswer> {
  static Result<ClassifyAnswer, std::string> read(std::string& body);
};
template <>
struct WireReader<JsonValue> {
  static Result<JsonValue, std::string> read(std::string& body);
};

template <class T>
Result<T, std::string> read_json(std::string& body) {
  return WireReader<T>::read(body);
}

// Per-batch answers in batch order into one; never fail. Token sums saturate at 2^32-1.
CoreOpenAIEmbeddingsResponse combine(std::vector<CoreOpenAIEmbeddingsResponse> parts,
                                     std::size_t total_count);
RerankAnswer combine(std::vector<RerankAnswer> parts, std::size_t total_count);
ClassifyAnswer combine(std::vector<ClassifyAnswer> parts, std::size_t total_count);

// `combine` one answer at a time: folding the parts in batch order (`index` 0, 1, ...) into
// combine({}, total_count) gives combine(parts, total_count), so a call can fold each answer in
// as soon as those before it have come.
void fold_answer(CoreOpenAIEmbeddingsResponse& all, CoreOpenAIEmbeddingsResponse part, std::size_t index,
                 std::size_t total_count);
void fold_answer(RerankAnswer& all, RerankAnswer part, std::size_t index, std::size_t total_count);
void fold_answer(ClassifyAnswer& all, ClassifyAnswer part, std::size_t index, std::size_t total_count);

}  // namespace zorvane
