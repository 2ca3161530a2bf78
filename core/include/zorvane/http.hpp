// The wire records of the three endpoints, their compact JSON writing (keys in declaration
// order) and strict reading (one value; unknown keys skipped; named keys required and never
// repeated), whether an answer fits its batch, and how per-batch answers combine. Values only:
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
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

// Hands a text buffer back for reuse by the next texts read, when it is of a size worth keeping.
struct RecycleTextBuffer {
  std::size_t capacity = 0;
  void operator()(char* buffer) const noexcept;
};

// Texts read back to back into one buffer: one allocation for many texts. Where a string each
// would be allocated by the reader, the allocations contend with the frees of the threads that
// send them.
struct PackedTexts {
  std::unique_ptr<char[], RecycleTextBuffer> bytes;
  std::size_t capacity = 0;
  std::vector<std::size_t> ends;  // where each text ends in `bytes`

  std::size_t size() const noexcept { return ends.size(); }
  std::size_t used() const noexcept { return ends.empty() ? 0 : ends.back(); }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return {bytes.get() + start, ends[i] - start};
  }
  // Room for at least `more` bytes after those used, which are kept.
  void reserve_more(std::size_t more);
};

// The texts of one request: its own strings, or a run of texts in a buffer it shares with the
// other requests cut from it. Cheap to move; read as string views.
class RequestTexts {
 public:
  RequestTexts() = default;
  RequestTexts(std::vector<std::string> texts) : owned_{std::move(texts)}, count_{owned_.size()} {}
  RequestTexts(std::initializer_list<std::string> texts)
      : RequestTexts{std::vector<std::string>(texts)} {}
  RequestTexts(std::shared_ptr<const PackedTexts> packed, std::size_t first, std::size_t count)
      : packed_{std::move(packed)}, first_{first}, count_{count} {}

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::string_view operator[](std::size_t i) const noexcept {
    return packed_ ? (*packed_)[first_ + i] : std::string_view{owned_[i]};
  }

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator(const RequestTexts* texts, std::size_t at) : texts_{texts}, at_{at} {}
    std::string_view operator*() const noexcept { return (*texts_)[at_]; }
    iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const noexcept { return at_ == other.at_; }

   private:
    const RequestTexts* texts_;
    std::size_t at_;
  };
  iterator begin() const noexcept { return {this, 0}; }
  iterator end() const noexcept { return {this, count_}; }

 private:
  std::vector<std::string> owned_;
  std::shared_ptr<const PackedTexts> packed_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

struct CoreOpenAIEmbeddingsRequest {
  RequestTexts input;
  std::optional<std::string> model;  // left out of the body when absent
  std::optional<std::string> encoding_format;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> user;
};

// Base64 text is kept as received; `decode_base64_floats` reads it where a caller wants it.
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
  RequestTexts texts;
  bool truncate = false;
  std::string truncation_direction;
};

struct CoreRerankResult {
  std::size_t index = 0;
  double score = 0;
  std::optional<std::string> text;
};

struct CoreClassifyRequest {
  RequestTexts inputs;  // each sent as a list of one text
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

// The number of little-endian float32 values a base64 embedding holds, or nothing when its
// length is not that of whole floats (padding optional, no line breaks).
std::optional<std::size_t> base64_float_count(std::string_view text) noexcept;
// Decodes them into `out` (room for base64_float_count values); false at an invalid character.
bool decode_base64_floats(std::string_view text, float* out) noexcept;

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

// How the answer stream gives a base64 row: as the text received, or, where it is whole
// little-endian floats in the alphabet, as those floats (the bytes sent, bit for bit), decoded
// as the row arrives; a row that is not is kept as text.
enum class Base64Rows : bool { kAsText, kAsFloats };

// Reads an embeddings answer as its bytes arrive, in chunks split anywhere, with the rules and
// results of read_json<CoreOpenAIEmbeddingsResponse> (but base64 rows as `rows` says): holds the
// decoded rows, never the body. Numbers longer than 1024 bytes are refused. One thread at a
// time; a moved-from stream refuses every feed.
class EmbeddingsAnswerStream {
 public:
  explicit EmbeddingsAnswerStream(Base64Rows rows = Base64Rows::kAsText);
  ~EmbeddingsAnswerStream();
  EmbeddingsAnswerStream(EmbeddingsAnswerStream&&) noexcept;
  EmbeddingsAnswerStream& operator=(EmbeddingsAnswerStream&&) noexcept;
  // False once the bytes so far cannot begin a valid answer; later feeds are ignored then.
  bool feed(std::string_view bytes);
  // The answer, or why the bytes fed are not one (the same error as a feed that returned false).
  Result<CoreOpenAIEmbeddingsResponse, std::string> finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether one batch's answer fits the batch of `texts` texts it answers, its indices as the
// server sent them (0 for the batch's first text); the error says how it does not. One
// embedding and one list of labels per text; every embedding's and rerank result's `index`
// below `texts` and none twice (a reranker may return fewer results than texts). The server's
// order is the caller's to read, and is not checked.
Result<Unit, std::string> check_answer(const CoreOpenAIEmbeddingsResponse& answer,
                                       std::size_t texts);
Result<Unit, std::string> check_answer(const RerankAnswer& answer, std::size_t texts);
Result<Unit, std::string> check_answer(const ClassifyAnswer& answer, std::size_t texts);

// Per-batch answers in batch order into one; never fail. Token sums saturate at 2^32-1.
CoreOpenAIEmbeddingsResponse combine(std::vector<CoreOpenAIEmbeddingsResponse> parts,
                                     std::size_t total_count);
RerankAnswer combine(std::vector<RerankAnswer> parts, std::size_t total_count);
ClassifyAnswer combine(std::vector<ClassifyAnswer> parts, std::size_t total_count);

// `combine` one answer at a time: folding the parts in batch order (`index` 0, 1, ...) into
// combine({}, total_count) gives combine(parts, total_count), so a call can fold each answer in
// as soon as those before it have come.
void fold_answer(CoreOpenAIEmbeddingsResponse& all, CoreOpenAIEmbeddingsResponse part,
                 std::size_t index, std::size_t total_count);
void fold_answer(RerankAnswer& all, RerankAnswer part, std::size_t index, std::size_t total_count);
void fold_answer(ClassifyAnswer& all, ClassifyAnswer part, std::size_t index,
                 std::size_t total_count);

}  // namespace zorvane
