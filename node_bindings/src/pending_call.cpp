// Settlement crosses threads through one thread-safe function per env. The env may be torn
// down (worker exit) while calls are in flight: EnvState's flag, checked under its mutex, and
// the function's finalizer make a late settlement a no-op instead of a use-after-free.
#include "pending_call.hpp"

#include <exception>

#include "env_data.hpp"
#include "results.hpp"

namespace zorvane::bindings {

struct Settlement {
  napi_deferred deferred;
  napi_ref this_ref;
  CallOutcome outcome;
};

std::shared_ptr<EnvState> EnvState::create(Napi::Env env) {
  auto state = std::make_shared<EnvState>();
  // The finalizer holds its own share: it may run after the instance data is gone.
  auto keep = std::make_unique<std::shared_ptr<EnvState>>(state);
  state->settle_fn_ = SettleFn::New(env, "zorvane settlement", 0, 1, state.get(),
                                    &EnvState::on_settle_fn_finalized, keep.get());
  keep.release();
  state->settle_fn_.Unref(env);
  state->alive_ = true;
  return state;
}

void EnvState::on_settle_fn_finalized(Napi::Env, std::shared_ptr<EnvState>* self, EnvState*) {
  std::unique_ptr<std::shared_ptr<EnvState>> keep{self};
  // Node may finalize the function itself during teardown, before or after our cleanup hook.
  std::lock_guard lock{(*keep)->mutex_};
  (*keep)->alive_ = false;
}

bool EnvState::post(Settlement* settlement) {
  std::lock_guard lock{mutex_};
  return alive_ && settle_fn_.NonBlockingCall(settlement) == napi_ok;
}

void EnvState::call_started(Napi::Env env) {
  if (pending_calls_++ == 0) settle_fn_.Ref(env);
}

void EnvState::call_settled(Napi::Env env) {
  if (--pending_calls_ == 0) settle_fn_.Unref(env);
}

void EnvState::tear_down() {
  std::lock_guard lock{mutex_};
  if (!alive_) return;
  alive_ = false;
  // Queued settlements come back through settle_on_js_thread with a null env and are freed.
  settle_fn_.Abort();
}

std::pair<PendingCall, Napi::Promise> PendingCall::start(Napi::Env env, Napi::Object self) {
  EnvData& data = EnvData::of(env);
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_status status = napi_create_promise(env, &deferred, &promise); status != napi_ok)
    throw_status_error(env, status, "Failed to create the call's Promise");
  napi_ref this_ref = nullptr;
  if (napi_status status = napi_create_reference(env, self, 1, &this_ref); status != napi_ok)
    throw_status_error(env, status, "Failed to take a reference to the client");
  data.state->call_started(env);
  return {PendingCall{data.state, deferred, this_ref}, Napi::Promise{env, promise}};
}

PendingCall::~PendingCall() {
  if (env_) std::move(*this).settle(BindingError{"GenericFailure", "Panic in async function"});
}

void PendingCall::settle(CallOutcome outcome) && noexcept {
  std::shared_ptr<EnvState> env = std::move(env_);
  if (!env) return;
  try {
    auto settlement =
        std::make_unique<Settlement>(Settlement{deferred_, this_ref_, std::move(outcome)});
    if (env->post(settlement.get())) settlement.release();
  } catch (...) {
    // Out of memory: the Promise stays pending; nothing else can be done from here.
  }
}

void settle_on_js_thread(Napi::Env env, Napi::Function, EnvState* state, Settlement* raw) {
  std::unique_ptr<Settlement> settlement{raw};  // freed on every path, a torn-down env included
  if (env == nullptr) return;
  state->call_settled(env);
  // `this` may be collected from now on; the outcome needs none of it.
  napi_delete_reference(env, settlement->this_ref);
  try {
    if (settlement->outcome) {
      Napi::Value value = to_js(env, std::move(*settlement->outcome), EnvData::of(env));
      napi_resolve_deferred(env, settlement->deferred, value);
    } else {
      Napi::Error error = to_js_error(env, settlement->outcome.error());
      napi_reject_deferred(env, settlement->deferred, error.Value());
    }
  } catch (const Napi::Error& error) {
    // A result that cannot be built still settles the call, unless the env can run no more JS
    // (worker.terminate()): then nobody is left to tell. Raw calls only: nothing may throw
    // out of this C callback.
    napi_value reason = nullptr;
    if (!error.IsEmpty() && napi_get_reference_value(env, error, &reason) == napi_ok && reason)
      napi_reject_deferred(env, settlement->deferred, reason);
  } catch (...) {
  }
}

}  // namespace zorvane::bindings
