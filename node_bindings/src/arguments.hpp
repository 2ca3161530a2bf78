// The methods' positional arguments as read from JS, before defaults, and the defaults that
// the call's task applies. Reading runs on the JS thread and throws a TypeError (with a
// napi_*_expected code) naming the first argument of the wrong type; nothing has started then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "napi_config.hpp"

#include "errors.hpp"
#include "text_feed.hpp"
#include "zorvane/client.hpp"

namespace zorvane::bindings {

namespace defaults {
inline constexpr std::uint32_t kMaxConcurrentRequests = 32;
inline constexpr std::uint32_t kBatchSize = 128;
inline constexpr double kTimeoutS = 3600.0;
inline constexpr const char* kTruncationDirection = "Right";
}  // namespace defaults

// The five settings of the batched methods, in their positional order, as given.
struct OptionalBatchSettings {
  std::optional<std::uint32_t> max_concurrent_requests;
  std::optional<std::uint32_t> batch_size;
  std::optional<double> timeout_s;
  std::optional<std::uint32_t> max_chars_per_request;
  std::optional<double> hedge_delay;

  BatchSettings with_defaults() const;
};

struct EmbedCall {
  static constexpr const char* kEmptyListMessage = "Input list cannot be empty";
  static constexpr auto operation = &ZorvaneClientCore::process_embeddings_requests;
  static constexpr bool kSendsItemsAhead = true;

  TextList input;
  std::string model;
  std::optional<std::string> encoding_format;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> user;
  OptionalBatchSettings settings;

  bool list_empty() const noexcept { return input.empty(); }
  TextList* text_list() noexcept { return &input; }
  EmbedArgs with_defaults() &&;
};

struct RerankCall {
  static constexpr const char* kEmptyListMessage = "Texts list cannot be empty";
  static constexpr auto operation = &ZorvaneClientCore::process_rerank_requests;
  static constexpr bool kSendsItemsAhead = true;

  std::string query;
  TextList texts;
  std::optional<bool> raw_scores;
  std::optional<bool> return_text;
  std::optional<bool> truncate;
  std::optional<std::string> truncation_direction;
  OptionalBatchSettings settings;

  bool list_empty() const noexcept { return texts.empty(); }
  TextList* text_list() noexcept { return &texts; }
  RerankArgs with_defaults() &&;
};

struct ClassifyCall {
  static constexpr const char* kEmptyListMessage = "Inputs list cannot be empty";
  static constexpr auto operation = &ZorvaneClientCore::process_classify_requests;
  static constexpr bool kSendsItemsAhead = false;

  TextList inputs;
  std::optional<bool> raw_scores;
  std::optional<bool> truncate;
  std::optional<std::string> truncation_direction;
  OptionalBatchSettings settings;

  bool list_empty() const noexcept { return inputs.empty(); }
  TextList* text_list() noexcept { return &inputs; }
  ClassifyArgs with_defaults() &&;
};

struct BatchPostCall {
  static constexpr const char* kEmptyListMessage = "Payloads list cannot be empty";
  static constexpr auto operation = &ZorvaneClientCore::process_batch_post_requests;
  static constexpr bool kSendsItemsAhead = false;

  std::string url_path;
  std::vector<JsonValue> payloads;
  std::optional<std::uint32_t> max_concurrent_requests;
  std::optional<double> timeout_s;

  bool list_empty() const noexcept { return payloads.empty(); }
  TextList* text_list() noexcept { return nullptr; }
  BatchPostArgs with_defaults() &&;
};

// embedVectors(input, options): the settings are named properties of one optional object.
struct VectorsCall {
  static constexpr const char* kEmptyListMessage = "Input list cannot be empty";

  TextList input;
  std::optional<std::string> model;
  std::optional<std::string> encoding_format;  // "float" or "base64"
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> user;
  OptionalBatchSettings settings;
  napi_value signal = nullptr;          // an AbortSignal, or nothing
  napi_value on_progress = nullptr;     // a function, or nothing
  std::optional<bool> accept_encoding;  // this call's, over the client's
  // Where the texts start in a longer source: a stream's chunks name their texts by it.
  std::size_t first_index = 0;
  // A count that is no integer in its range: the call rejects with it once the Promise exists,
  // as it does for the settings its task checks, and reads no text.
  std::optional<BindingError> refused;

  bool list_empty() const noexcept { return input.empty(); }
  TextList* text_list() noexcept { return &input; }
  EmbedArgs with_defaults() &&;
};

// Positional, in order; arguments beyond the declared ones are ignored.
EmbedCall read_embed_call(const Napi::CallbackInfo& info);
RerankCall read_rerank_call(const Napi::CallbackInfo& info);
ClassifyCall read_classify_call(const Napi::CallbackInfo& info);
BatchPostCall read_batch_post_call(const Napi::CallbackInfo& info);
// (input, options, first_index): the third is the stream's, undocumented.
VectorsCall read_vectors_call(const Napi::CallbackInfo& info);

// Throws the TypeError "`name` must be <what>, got <type>" with `code`.
[[noreturn]] void wrong_type(const Napi::Value& value, const char* code, const std::string& name,
                             const char* what);

// The single conversions, shared with the constructor. `undefined` and `null` mean absent.
std::string read_text(Napi::Value value, const char* name);
std::optional<std::string> read_optional_text(Napi::Value value, const char* name);
std::optional<bool> read_optional_bool(Napi::Value value, const char* name);

}  // namespace zorvane::bindings
