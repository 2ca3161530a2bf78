// A call's handles are made here on the JS thread and travel with its messages; the JS thread's
// side of those messages is delivery.cpp.
#include "pending_call.hpp"

#include "errors.hpp"

namespace zorvane::bindings {

std::pair<PendingCall, Napi::Promise> PendingCall::start(Napi::Env env, Napi::Object self,
                                                         bool items_ahead,
                                                         const CallExtras* extras) {
  EnvData& data = EnvData::of(env);
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_status status = napi_create_promise(env, &deferred, &promise); status != napi_ok)
    throw_status_error(env, status, "Failed to create the call's Promise");
  napi_ref this_ref = nullptr;
  if (napi_status status = napi_create_reference(env, self, 1, &this_ref); status != napi_ok)
    throw_status_error(env, status, "Failed to take a reference to the client");
  // Stays null unless the call sends items ahead, so items_outlet has a usable reference only in
  // that case.
  napi_ref batches_ref = nullptr;
  if (items_ahead) {
    if (napi_status status = napi_create_reference(env, Napi::Array::New(env), 1, &batches_ref);
        status != napi_ok)
      throw_status_error(env, status, "Failed to create the call's result");
  }
  // One reference to one array keeps all four extras alive, so there is a single handle to carry
  // and release. Without extras it stays null.
  napi_ref extras_ref = nullptr;
  if (extras) {
    Napi::Array held = Napi::Array::New(env, 4);
    // A null member is stored as undefined, so each value keeps its fixed slot: with only `out`
    // given, the array is [undefined, undefined, undefined, out].
    held.Set(0u, Napi::Value(env, extras->signal ? extras->signal : env.Undefined()));
    held.Set(1u, Napi::Value(env, extras->listener ? extras->listener : env.Undefined()));
    held.Set(2u, Napi::Value(env, extras->on_progress ? extras->on_progress : env.Undefined()));
    held.Set(3u, Napi::Value(env, extras->out ? extras->out : env.Undefined()));
    if (napi_status status = napi_create_reference(env, held, 1, &extras_ref); status != napi_ok)
      throw_status_error(env, status, "Failed to create the call's result");
  }
  // Comes after the steps above that throw, so a start that failed is not announced to the env
  // state.
  data.state->call_started(env);
  // The temporary PendingCall is moved into the pair, which leaves its env_ null; its destructor
  // therefore does not reject the new Promise.
  return {PendingCall{data.state, deferred, this_ref, batches_ref, extras_ref},
          Napi::Promise{env, promise}};
}

PendingCall::~PendingCall() {
  // A non-null env_ means that neither settle nor a move has emptied this object.
  if (env_) std::move(*this).settle(BindingError{"GenericFailure", "Panic in async function"});
}

void PendingCall::settle(CallOutcome outcome) && noexcept {
  // Taking env_ out first makes the destructor, or a second settle, do nothing. The local copy
  // also keeps the EnvState alive until post returns.
  std::shared_ptr<EnvState> env = std::move(env_);
  if (!env) return;
  try {
    env->post(Settlement{deferred_, this_ref_, batches_ref_, extras_ref_, std::move(outcome)});
  } catch (...) {
    // Out of memory: the Promise stays pending; nothing else can be done from here.
  }
}

}  // namespace zorvane::bindings
