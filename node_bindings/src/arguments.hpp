// The methods' arguments as read from JS, before defaults, the defaults that the call's task
// applies, and what each kind of call runs and how it takes its batches. Reading runs on the JS
// thread and throws a TypeError (with a napi_*_expected code) naming the first argument of the
// wrong type; nothing has started then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "napi_config.hpp"

#include "call_value.hpp"
#include "errors.hpp"
#include "items_ahead.hpp"
#include "pending_call.hpp"
#include "text_feed.hpp"
#include "vectors.hpp"
#include "zorvane/client.hpp"

namespace zorvane::bindings {

// A call's `Batches` is how it takes its batches as they come: with kEachBatch, add(answer,
// batch_index) as each arrives (with kWhereDecoded on the thread that decoded it, for several
// batches at once), then outcome(result, key), what the call settles with, `key` kept out of any
// message. The call's `batches` makes it on the call's task, before the operation starts.
// These below are WholeAnswers (classify, batchPost), ItemsSentAhead (embed, rerank) and
// VectorRows (embedVectors).

// Not one by one: the answer settles whole.
struct WholeAnswers {
  static constexpr bool kEachBatch = false;
  static constexpr bool kWhereDecoded = false;

  template <class Response>
  CallOutcome outcome(Result<Response> result, std::string_view key) {
    if (!result) return convert_core_error_to_napi_error(std::move(result).error(), key);
    return CallValue{std::move(result).value()};
  }
};

// The five settings of the batched methods, in their positional order, as given.
struct OptionalBatchSettings {
  std::optional<std::uint32_t> max_concurrent_requests;
  std::optional<std::uint32_t> batch_size;
  std::optional<double> timeout_s;
  std::optional<std::uint32_t> max_chars_per_request;
  std::optional<double> hedge_delay;
  // The options API's 'auto' for either, and the most in flight under 'auto'.
  bool concurrency_auto = false;
  std::optional<std::uint32_t> concurrency_max;
  bool hedge_delay_auto = false;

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

  using Batches = ItemsSentAhead;
  std::shared_ptr<Batches> batches(const PendingCall& pending) const {
    return std::make_shared<Batches>(pending.items_outlet());
  }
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

  using Batches = ItemsSentAhead;
  std::shared_ptr<Batches> batches(const PendingCall& pending) const {
    return std::make_shared<Batches>(pending.items_outlet());
  }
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

  using Batches = WholeAnswers;
  std::shared_ptr<Batches> batches(const PendingCall&) const { return std::make_shared<Batches>(); }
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

  using Batches = WholeAnswers;
  std::shared_ptr<Batches> batches(const PendingCall&) const { return std::make_shared<Batches>(); }
};

// embedVectors(input, options): the settings are named properties of one optional object.
struct VectorsCall {
  static constexpr const char* kEmptyListMessage = "Input list cannot be empty";
  static constexpr auto operation = &ZorvaneClientCore::process_embeddings_requests;
  static constexpr bool kSendsItemsAhead = false;

  TextList input;
  std::optional<std::string> model;
  std::optional<std::string> encoding_format;  // "float" or "base64"
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> user;
  OptionalBatchSettings settings;
  std::optional<bool> respect_retry_after;
  std::optional<double> max_retry_wait_s;  // checked: from 0 to limits::kMaxRetryWaitS
  napi_value signal = nullptr;             // an AbortSignal, or nothing
  napi_value on_progress = nullptr;        // a function, or nothing
  std::optional<bool> accept_encoding;     // this call's, over the client's
  // The caller's Float32Array the rows go into, held with the call's extras, and its memory.
  napi_value out = nullptr;
  std::optional<OutRows> out_rows;
  // Where the texts start in a longer source: a stream's chunks name their texts by it.
  std::size_t first_index = 0;
  // A count that is no integer in its range: the call rejects with it once the Promise exists,
  // as it does for the settings its task checks, and reads no text.
  std::optional<BindingError> refused;
  // Made as the call starts, for its signal's listener, and handed to the operation.
  std::shared_ptr<CallControl> control;
  // A stream's, for its chunks' calls (stream_pacing).
  CallPacing pacing;
  // V8 told of the matrix as its rows come (VectorRows); a stream's chunk's is told only as JS
  // takes it.
  bool memory_notices = true;

  bool list_empty() const noexcept { return input.empty(); }
  TextList* text_list() noexcept { return &input; }
  EmbedArgs with_defaults() &&;

  using Batches = VectorRows;
  std::shared_ptr<Batches> batches(const PendingCall& pending) const;
};

// Positional, in order; arguments beyond the declared ones are ignored.
EmbedCall read_embed_call(const Napi::CallbackInfo& info);
RerankCall read_rerank_call(const Napi::CallbackInfo& info);
ClassifyCall read_classify_call(const Napi::CallbackInfo& info);
BatchPostCall read_batch_post_call(const Napi::CallbackInfo& info);
// (input, options).
VectorsCall read_vectors_call(const Napi::CallbackInfo& info);
// A window of embedStream's chunks (lib/stream.js), through the add-on's private entry: (input,
// options, first_index, chunk_texts, on_progress), one call per chunk_texts texts of input (the
// last may be shorter), its texts named in messages by their place in the stream, its rows
// written into `out` from the stream's out_offset plus that place, its onProgress the chunk's
// element of the on_progress array, if any, and `pacing` the stream's. The options are
// embedVectors' (without signal: each chunk is aborted by its control).
std::vector<VectorsCall> read_stream_window(const Napi::CallbackInfo& info,
                                            const CallPacing& pacing);
// embedStream's options as embedVectors reads them, from info[0]: throws as it throws.
void check_vectors_options(const Napi::CallbackInfo& info);
// The limiter and latencies that embedStream's options (info[0], checked already) ask for, one
// for the whole stream, shared by its chunks' calls: none for a fixed concurrency and delay.
CallPacing stream_pacing(const Napi::CallbackInfo& info, std::shared_ptr<PacingMemory> memory);

// The single conversions, shared with the constructor. `undefined` and `null` mean absent.
std::string read_text(Napi::Value value, const char* name);
std::optional<std::string> read_optional_text(Napi::Value value, const char* name);
std::optional<bool> read_optional_bool(Napi::Value value, const char* name);

}  // namespace zorvane::bindings
