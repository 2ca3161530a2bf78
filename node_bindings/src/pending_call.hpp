// One call's way back to JS: the per-environment settlement channel (one thread-safe function
// per env, shared by all its calls) and the JS side of a call (its Promise and the strong
// reference to `this`). Only the JS thread touches JS values; any thread may settle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "napi_config.hpp"

#include "errors.hpp"
#include "items_ahead.hpp"
#include "zorvane/client.hpp"

namespace zorvane::bindings {

class EnvState;

// Tells V8 of memory that JS will own, from any thread, ahead of the settlement (the same queue,
// so in order). V8 collects what JS dropped when the memory it knows of grows; told only once the
// result exists, it would still hold the matrices of earlier calls while this one fills.
class MemoryNotice {
 public:
  void post(std::int64_t bytes) const noexcept;

 private:
  friend class PendingCall;
  explicit MemoryNotice(std::shared_ptr<EnvState> env) : env_{std::move(env)} {}
  std::shared_ptr<EnvState> env_;
};

// An embedVectors call's rows, written in place on the runtime threads: `rows * dimensions`
// floats, row-major, in input order. Handed to JS as the memory of one ArrayBuffer. V8 is told of
// `noticed` bytes of it; a matrix dropped before JS takes it takes them back.
struct VectorMatrix {
  std::unique_ptr<float[]> values;
  std::size_t rows = 0;
  std::size_t dimensions = 0;
  std::optional<MemoryNotice> notice;
  std::size_t noticed = 0;

  VectorMatrix() = default;
  VectorMatrix(VectorMatrix&& other) noexcept
      : values{std::move(other.values)},
        rows{other.rows},
        dimensions{other.dimensions},
        notice{std::move(other.notice)},
        noticed{std::exchange(other.noticed, 0)} {}
  VectorMatrix& operator=(VectorMatrix&& other) noexcept {
    if (this != &other) {
      give_back();
      values = std::move(other.values);
      rows = other.rows;
      dimensions = other.dimensions;
      notice = std::move(other.notice);
      noticed = std::exchange(other.noticed, 0);
    }
    return *this;
  }
  ~VectorMatrix() { give_back(); }

 private:
  void give_back() noexcept {
    if (noticed > 0 && notice) notice->post(-static_cast<std::int64_t>(noticed));
    noticed = 0;
  }
};

struct VectorsResult {
  VectorMatrix matrix;
  std::string model;
  CoreOpenAIUsage usage;
  double total_time = 0;  // seconds, as the core's records hold them
  std::vector<double> individual_request_times;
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
// rerank call's items have gone ahead (items_ahead.hpp); its response keeps none.
using CallValue = std::variant<CoreOpenAIEmbeddingsResponse, CoreRerankResponse,
                               CoreClassificationResponse, BatchPostResult, VectorsResult>;
using CallOutcome = Result<CallValue, BindingError>;

struct Settlement;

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

// Where a call's items sent ahead go: to the JS thread, into the call's array of batches, all
// before its settlement (they take the same queue). Any thread, only before the call is settled.
class ItemsOutlet {
 public:
  // Dropped when the env is gone or memory runs out: the settlement then finds the hole.
  void post(PackedItems items) const noexcept;

 private:
  friend class PendingCall;
  ItemsOutlet(std::shared_ptr<EnvState> env, napi_ref batches_ref)
      : env_{std::move(env)}, batches_ref_{batches_ref} {}
  std::shared_ptr<EnvState> env_;
  napi_ref batches_ref_ = nullptr;
};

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
  // JS thread. Creates the Promise and a strong reference to `self` (and, with `items_ahead`,
  // the array that collects the items sent ahead by batch); throws on failure.
  static std::pair<PendingCall, Napi::Promise> start(Napi::Env env, Napi::Object self,
                                                     bool items_ahead,
                                                     const CallExtras* extras = nullptr);

  PendingCall(PendingCall&& other) noexcept
      : env_{std::move(other.env_)},
        deferred_{other.deferred_},
        this_ref_{other.this_ref_},
        batches_ref_{other.batches_ref_},
        extras_ref_{other.extras_ref_} {}
  PendingCall& operator=(PendingCall&&) = delete;
  ~PendingCall();

  // Any thread, at most once.
  void settle(CallOutcome outcome) && noexcept;

  // Only for a call started with `items_ahead`.
  ItemsOutlet items_outlet() const { return ItemsOutlet{env_, batches_ref_}; }

  // Only for a call started with extras.
  ProgressSink progress_sink() const { return ProgressSink{env_, extras_ref_}; }

  MemoryNotice memory_notice() const { return MemoryNotice{env_}; }

 private:
  PendingCall(std::shared_ptr<EnvState> env, napi_deferred deferred, napi_ref this_ref,
              napi_ref batches_ref, napi_ref extras_ref)
      : env_{std::move(env)},
        deferred_{deferred},
        this_ref_{this_ref},
        batches_ref_{batches_ref},
        extras_ref_{extras_ref} {}

  std::shared_ptr<EnvState> env_;  // null once settled or moved from
  // Raw handles: only the JS thread may release them, so nothing here has a destructor
  // that calls Node-API. A settlement dropped after teardown leaves them to the env.
  napi_deferred deferred_ = nullptr;
  napi_ref this_ref_ = nullptr;
  napi_ref batches_ref_ = nullptr;
  napi_ref extras_ref_ = nullptr;
};

}  // namespace zorvane::bindings
