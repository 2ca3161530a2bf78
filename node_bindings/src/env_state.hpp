// What each Node environment (the main thread, each worker_thread) holds for the binding: the
// builders' functions, for its JS thread, and the EnvState by which runtime threads reach it, one
// thread-safe function that carries every message for the env to its JS thread in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "napi_config.hpp"

#include "call_value.hpp"
#include "packed_items.hpp"

namespace zorvane::bindings {

class PendingCall;

// Where a call stands, for its onProgress callback.
struct Progress {
  std::size_t done = 0;  // texts answered
  std::size_t total = 0;
  std::size_t requests = 0;  // requests answered
  std::size_t retries = 0;
  std::size_t hedges = 0;
  std::size_t concurrency = 0;  // the in-flight limit now
  double elapsed_s = 0;
  double waited_s = 0;  // wall time held back by the endpoint's word (EndpointGate)
};

// The messages for an env. The handles are a call's, made on the JS thread, and only the JS
// thread may use or release them: a message dropped after teardown leaves them to the env.

// A call's settlement: its Promise, the strong reference to `this`, and what else it holds.
struct Settlement {
  napi_deferred deferred = nullptr;
  napi_ref this_ref = nullptr;
  napi_ref batches_ref = nullptr;  // the array of its items sent ahead, if any
  napi_ref extras_ref = nullptr;   // its CallExtras, if any
  CallOutcome outcome;
};

// The items of some of a call's batches, for its array of batches.
struct ItemsAhead {
  napi_ref batches_ref = nullptr;
  PackedItems items;
};

// A report for a call's onProgress.
struct ProgressReport {
  napi_ref extras_ref = nullptr;
  Progress progress;
};

// Bytes V8 is told of (negative: given back).
struct MemoryChange {
  std::int64_t bytes = 0;
};

using EnvMessage = std::variant<Settlement, ItemsAhead, ProgressReport, MemoryChange>;

// The part of an environment that runtime threads may reach. Shared by the env's instance
// data, the thread-safe function's finalizer and every call in flight, so a message that
// arrives after teardown finds `alive_ == false` instead of freed memory.
class EnvState {
 public:
  // JS thread, once per message, in the order posted; never for a torn-down env.
  using Deliver = void (*)(Napi::Env env, EnvState& state, EnvMessage message);

  // JS thread. The thread-safe function starts unreferenced: idle clients never keep the
  // event loop alive.
  static std::shared_ptr<EnvState> create(Napi::Env env, Deliver deliver);

  // Any thread. Hands the message to the env's JS thread, or drops it here, touching no JS, when
  // the env is gone or memory runs out (false then).
  bool post(EnvMessage message) noexcept;

  // JS thread: a pending call keeps the event loop alive until it settles.
  void call_started(Napi::Env env);
  void call_settled(Napi::Env env);

  // JS thread, from the env's cleanup hook: no message reaches JS after this.
  void tear_down();

 private:
  static void on_js_thread(Napi::Env env, Napi::Function, EnvState* state, EnvMessage* raw);
  static void on_message_fn_finalized(Napi::Env, std::shared_ptr<EnvState>* self, EnvState*);
  using MessageFn = Napi::TypedThreadSafeFunction<EnvState, EnvMessage, on_js_thread>;

  std::mutex mutex_;  // orders post() against teardown; taken once per message, for the push
  bool alive_ = false;
  MessageFn message_fn_;
  Deliver deliver_ = nullptr;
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

// The env's instance data: JS-thread state only, and the env's EnvState.
struct EnvData {
  std::shared_ptr<EnvState> state;
  // The functions of node_bindings/js/builders.js: a JS loop over typed arrays makes a result
  // item for a fraction of what a handful of Node-API calls per item cost.
  Napi::FunctionReference embedding_items;
  Napi::FunctionReference rerank_batches;
  Napi::FunctionReference join_batches;
  Napi::FunctionReference classify_lists;
  Napi::FunctionReference all_strings;  // whether every element of an array is a string
  Napi::FunctionReference pass_texts;   // a run of a text list to a native function
  Napi::FunctionReference row_views;    // a vectors call's rows as views of its matrix
  Napi::FunctionReference hold_out;     // why a vectors call's `out` cannot take rows, or ''
  // (signal, onAbort): onAbort runs on the signal's abort, through one listener per signal, for
  // the calls and the streams (lib/stream.js) alike.
  Napi::FunctionReference watch_abort;
  Napi::FunctionReference unwatch_abort;

  // JS thread; the add-on's registration has set it up.
  static EnvData& of(Napi::Env env) { return *env.GetInstanceData<EnvData>(); }
};

}  // namespace zorvane::bindings
