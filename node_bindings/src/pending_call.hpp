// One call's way back to JS: the per-environment settlement channel (one thread-safe function
// per env, shared by all its calls) and the JS side of a call (its Promise and the strong
// reference to `this`). Only the JS thread touches JS values; any thread may settle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "napi_config.hpp"

#include "errors.hpp"
#include "zorvane/client.hpp"

namespace zorvane::bindings {

// The items of some batches of an embed call, made ready for the JS thread on a runtime thread:
// every number in one contiguous buffer (handed to JS without a copy), the rest in flat arrays.
struct PackedRows {
  std::unique_ptr<std::vector<float>> values;  // the rows, concatenated
  std::vector<std::uint32_t> lengths;          // per item; 0 for Base64 items (never decoded)
  std::vector<double> indices;                 // per item, the low 32 bits
  std::vector<std::string> names;              // distinct `object` texts
  std::vector<std::uint32_t> name_ids;         // per item, into `names`
  std::vector<std::uint32_t> nulls;            // (row, column) of each non-finite value
  std::vector<std::uint32_t> batch_indices;    // the batches carried,
  std::vector<std::uint32_t> batch_counts;     // and how many items of each, in order
};

// The results of some batches of a rerank call, made ready for the JS thread the same way.
struct PackedRerank {
  std::vector<double> indices;             // per item, the low 32 bits
  std::vector<double> scores;
  std::string texts;                       // every present text, joined
  std::vector<std::uint32_t> ends;         // UTF-16 end offset of each item's text in `texts`
  std::vector<std::uint8_t> present;       // 1 where the item has a text
  std::vector<std::uint32_t> batch_indices;
  std::vector<std::uint32_t> batch_counts;
};

// Runtime thread, as each batch's answer arrives: appends its items to `into` (an embedding's
// numbers and a result's text are moved out as they are packed). The items keep their place,
// hollow.
void pack_batch(std::size_t batch_index, std::vector<CoreOpenAIEmbeddingData>& items,
                PackedRows& into);
void pack_batch(std::size_t batch_index, RerankAnswer& items, PackedRerank& into);

// An embedVectors call's rows, written in place on the runtime threads: `rows * dimensions`
// floats, row-major, in input order. Handed to JS as the memory of one ArrayBuffer.
struct VectorMatrix {
  std::unique_ptr<float[]> values;
  std::size_t rows = 0;
  std::size_t dimensions = 0;
};

struct VectorsResult {
  VectorMatrix matrix;
  std::string model;
  CoreOpenAIUsage usage;
  CallTimings timings;
  std::vector<HeaderMap> response_headers;
};

// Where a call stands, for its onProgress callback.
struct Progress {
  std::size_t done = 0;  // texts answered
  std::size_t total = 0;
  std::size_t requests = 0;  // requests answered
  std::size_t retries = 0;
  std::size_t hedges = 0;
  double elapsed_s = 0;
};

// What a call settles with: a core result to convert on the JS thread, or an error. An embed or
// rerank call's items have gone ahead as PackedRows or PackedRerank; its response keeps none.
using CallValue =
    std::variant<CallResult<CoreOpenAIEmbeddingsResponse>, CallResult<CoreRerankResponse>,
                 CallResult<CoreClassificationResponse>, BatchPostResult, VectorsResult>;
using CallOutcome = Result<CallValue, BindingError>;

struct Settlement;
class EnvState;

void settle_on_js_thread(Napi::Env env, Napi::Function, EnvState* state, Settlement* raw);
using SettleFn = Napi::TypedThreadSafeFunction<EnvState, Settlement, settle_on_js_thread>;

// The part of an environment that runtime threads may reach. Shared by the env's instance
// data, the thread-safe function's finalizer and every call in flight, so a settlement that
// arrives after teardown finds `alive_ == false` instead of freed memory.
class EnvState {
 public:
  // JS thread. The thread-safe function starts unreferenced: idle clients never keep the
  // event loop alive.
  static std::shared_ptr<EnvState> create(Napi::Env env);

  // Any thread. Takes ownership of `settlement` only when it returns true; false once the env
  // is gone (the caller frees it, touching no JS).
  bool post(Settlement* settlement);

  // JS thread: a pending call keeps the event loop alive until it settles.
  void call_started(Napi::Env env);
  void call_settled(Napi::Env env);

  // JS thread, from the env's cleanup hook: no settlement reaches JS after this.
  void tear_down();

 private:
  static void on_settle_fn_finalized(Napi::Env, std::shared_ptr<EnvState>* self, EnvState*);

  std::mutex mutex_;  // orders post() against teardown; taken once per settlement
  bool alive_ = false;
  SettleFn settle_fn_;
  std::size_t pending_calls_ = 0;  // JS thread only
};

// Sends the items of an embed or rerank call's batches to the JS thread ahead of its
// settlement, so they are turned into JS values while later batches are still in flight. Small
// batches are gathered until they are worth a trip. Used by the call's task only, and only
// before the call is settled: the settlement comes after the last items through the same queue.
template <class Packed>
class BatchSink {
 public:
  template <class Items>
  void add(std::size_t batch_index, Items& items) {
    pack_batch(batch_index, items, gathered_);
    if (worth_a_trip()) flush();
  }
  void flush() noexcept;

 private:
  friend class PendingCall;
  BatchSink(std::shared_ptr<EnvState> env, napi_ref rows_ref) : env_{std::move(env)}, rows_ref_{rows_ref} {}
  bool worth_a_trip() const noexcept;
  std::shared_ptr<EnvState> env_;
  napi_ref rows_ref_ = nullptr;
  Packed gathered_;
};

template <>
bool BatchSink<PackedRows>::worth_a_trip() const noexcept;
template <>
bool BatchSink<PackedRerank>::worth_a_trip() const noexcept;
extern template class BatchSink<PackedRows>;
extern template class BatchSink<PackedRerank>;

// The code of the outcome of a call abandoned through its AbortSignal: the call rejects with the
// signal's reason instead.
inline constexpr const char* kAbortedCode = "zorvane_aborted";

// Sends a call's progress to its onProgress callback, from the call's task. Reports reach JS in
// the order sent, all before the call's settlement.
class ProgressSink {
 public:
  void post(const Progress& progress) noexcept;

 private:
  friend class PendingCall;
  ProgressSink(std::shared_ptr<EnvState> env, napi_ref extras_ref)
      : env_{std::move(env)}, extras_ref_{extras_ref} {}
  std::shared_ptr<EnvState> env_;
  napi_ref extras_ref_ = nullptr;
};

// What a call with an AbortSignal or an onProgress callback keeps on the JS side, in one array:
// [signal, its abort listener, onProgress], each possibly undefined.
struct CallExtras {
  napi_value signal = nullptr;
  napi_value listener = nullptr;
  napi_value on_progress = nullptr;
};

// The JS side of one call. Made on the JS thread, moved into the call's task, settled once
// from any thread. A call destroyed unsettled (its task torn down before it returned) rejects.
class PendingCall {
 public:
  // JS thread. Creates the Promise and a strong reference to `self` (and, with `batch_rows`,
  // the array that collects the items sent ahead by batch); throws on failure.
  static std::pair<PendingCall, Napi::Promise> start(Napi::Env env, Napi::Object self,
                                                     bool batch_rows,
                                                     const CallExtras* extras = nullptr);

  PendingCall(PendingCall&& other) noexcept
      : env_{std::move(other.env_)},
        deferred_{other.deferred_},
        this_ref_{other.this_ref_},
        rows_ref_{other.rows_ref_},
        extras_ref_{other.extras_ref_} {}
  PendingCall& operator=(PendingCall&&) = delete;
  ~PendingCall();

  // Any thread, at most once.
  void settle(CallOutcome outcome) && noexcept;

  // Only for a call started with `batch_rows`.
  template <class Packed>
  std::shared_ptr<BatchSink<Packed>> batch_sink() const {
    return std::shared_ptr<BatchSink<Packed>>(new BatchSink<Packed>{env_, rows_ref_});
  }

  // Only for a call started with extras.
  ProgressSink progress_sink() const { return ProgressSink{env_, extras_ref_}; }

 private:
  PendingCall(std::shared_ptr<EnvState> env, napi_deferred deferred, napi_ref this_ref,
              napi_ref rows_ref, napi_ref extras_ref)
      : env_{std::move(env)},
        deferred_{deferred},
        this_ref_{this_ref},
        rows_ref_{rows_ref},
        extras_ref_{extras_ref} {}

  std::shared_ptr<EnvState> env_;  // null once settled or moved from
  // Raw handles: only the JS thread may release them, so nothing here has a destructor
  // that calls Node-API. A settlement dropped after teardown leaves them to the env.
  napi_deferred deferred_ = nullptr;
  napi_ref this_ref_ = nullptr;
  napi_ref rows_ref_ = nullptr;
  napi_ref extras_ref_ = nullptr;
};

}  // namespace zorvane::bindings
