// The JS side of one call (its Promise, the strong reference to `this`, what it holds for its
// items, signal and progress) and its way back to JS through its env (env_state.hpp). Only the
// JS thread touches JS values; any thread may settle.
#pragma once

#include <memory>
#include <utility>

#include "napi_config.hpp"

#include "call_value.hpp"
#include "env_state.hpp"

namespace zorvane::bindings {

// What a call with an AbortSignal, an onProgress callback or an `out` keeps on the JS side, in one
// array: [signal, its abort listener, onProgress, out], each possibly undefined. Holding `out`
// keeps its memory alive while the runtime threads write into it.
struct CallExtras {
  napi_value signal = nullptr;
  napi_value listener = nullptr;
  napi_value on_progress = nullptr;
  napi_value out = nullptr;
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
