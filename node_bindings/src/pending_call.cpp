// Settlement crosses threads through one thread-safe function per env. The env may be torn
// down (worker exit) while calls are in flight: EnvState's flag, checked under its mutex, and
// the function's finalizer make a late settlement a no-op instead of a use-after-free.
#include "pending_call.hpp"

#include <exception>
#include <variant>

#include "env_data.hpp"
#include "results.hpp"

namespace zorvane::bindings {

// Bytes V8 is told of (negative: given back).
struct ExternalMemory {
  std::int64_t bytes = 0;
};

// A call's settlement, items of its batches sent ahead, a progress report or a memory notice.
struct Settlement {
  napi_deferred deferred;
  napi_ref this_ref;
  napi_ref batches_ref;
  std::variant<CallOutcome, PackedItems, Progress, ExternalMemory> content;
  napi_ref extras_ref = nullptr;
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
  napi_ref batches_ref = nullptr;
  if (items_ahead) {
    if (napi_status status = napi_create_reference(env, Napi::Array::New(env), 1, &batches_ref);
        status != napi_ok)
      throw_status_error(env, status, "Failed to create the call's result");
  }
  napi_ref extras_ref = nullptr;
  if (extras) {
    Napi::Array held = Napi::Array::New(env, 3);
    held.Set(0u, Napi::Value(env, extras->signal ? extras->signal : env.Undefined()));
    held.Set(1u, Napi::Value(env, extras->listener ? extras->listener : env.Undefined()));
    held.Set(2u, Napi::Value(env, extras->on_progress ? extras->on_progress : env.Undefined()));
    if (napi_status status = napi_create_reference(env, held, 1, &extras_ref); status != napi_ok)
      throw_status_error(env, status, "Failed to create the call's result");
  }
  data.state->call_started(env);
  return {PendingCall{data.state, deferred, this_ref, batches_ref, extras_ref},
          Napi::Promise{env, promise}};
}

void ItemsOutlet::post(PackedItems items) const noexcept {
  if (!env_ || !batches_ref_) return;
  try {
    auto settlement =
        std::make_unique<Settlement>(Settlement{nullptr, nullptr, batches_ref_, std::move(items)});
    if (env_->post(settlement.get())) settlement.release();
  } catch (...) {
  }
}

void ProgressSink::post(const Progress& progress) noexcept {
  if (!env_ || !extras_ref_) return;
  try {
    auto settlement =
        std::make_unique<Settlement>(Settlement{nullptr, nullptr, nullptr, progress, extras_ref_});
    if (env_->post(settlement.get())) settlement.release();
  } catch (...) {
    // Out of memory: one report fewer.
  }
}

void MemoryNotice::post(std::int64_t bytes) const noexcept {
  if (!env_) return;
  try {
    auto settlement = std::make_unique<Settlement>(
        Settlement{nullptr, nullptr, nullptr, ExternalMemory{bytes}, nullptr});
    if (env_->post(settlement.get())) settlement.release();
  } catch (...) {
    // Out of memory: V8 learns of the matrix when JS takes it.
  }
}

PendingCall::~PendingCall() {
  if (env_) std::move(*this).settle(BindingError{"GenericFailure", "Panic in async function"});
}

void PendingCall::settle(CallOutcome outcome) && noexcept {
  std::shared_ptr<EnvState> env = std::move(env_);
  if (!env) return;
  try {
    auto settlement = std::make_unique<Settlement>(
        Settlement{deferred_, this_ref_, batches_ref_, std::move(outcome), extras_ref_});
    if (env->post(settlement.get())) settlement.release();
  } catch (...) {
    // Out of memory: the Promise stays pending; nothing else can be done from here.
  }
}

namespace {

// The items of some batches become JS values now, in the call's array at their batches' places.
void take_items(Napi::Env env, Settlement& settlement) {
  try {
    napi_value batches = nullptr;
    if (napi_get_reference_value(env, settlement.batches_ref, &batches) != napi_ok ||
        batches == nullptr)
      return;
    place_items_sent_ahead(env, Napi::Array(env, batches),
                           std::get<PackedItems>(std::move(settlement.content)), EnvData::of(env));
  } catch (...) {
    // Left out: the settlement finds the hole and rejects the call.
  }
}

Napi::Value held(Napi::Env env, napi_ref extras_ref, std::uint32_t at) {
  napi_value array = nullptr;
  if (napi_get_reference_value(env, extras_ref, &array) != napi_ok || array == nullptr)
    return env.Undefined();
  return Napi::Array(env, array).Get(at);
}

// A Promise that rejects with nobody to handle it ends the process under Node's defaults.
void ignore_rejection(Napi::Env env, const Napi::Value& value) {
  if (!value.IsPromise()) return;
  Napi::Value then = value.As<Napi::Object>().Get("then");
  if (then.IsFunction())
    then.As<Napi::Function>().Call(
        value, {env.Undefined(), Napi::Function::New(env, [](const Napi::CallbackInfo&) {})});
}

// A throwing callback, or an async one that rejects, is the caller's business: the call goes on.
void report_progress(Napi::Env env, const Settlement& settlement) {
  try {
    Napi::Value callback = held(env, settlement.extras_ref, 2);
    if (!callback.IsFunction()) return;
    const Progress& progress = std::get<Progress>(settlement.content);
    Napi::Object report = Napi::Object::New(env);
    report.Set("done", Napi::Number::New(env, static_cast<double>(progress.done)));
    report.Set("total", Napi::Number::New(env, static_cast<double>(progress.total)));
    report.Set("requests", Napi::Number::New(env, static_cast<double>(progress.requests)));
    report.Set("retries", Napi::Number::New(env, static_cast<double>(progress.retries)));
    report.Set("hedges", Napi::Number::New(env, static_cast<double>(progress.hedges)));
    report.Set("elapsed_s", Napi::Number::New(env, progress.elapsed_s));
    ignore_rejection(env, callback.As<Napi::Function>().Call({report}));
  } catch (...) {
  }
  napi_value ignored = nullptr;
  napi_get_and_clear_last_exception(env, &ignored);
}

// The signal's listener goes with the call; an aborted call takes the signal's reason.
napi_value let_go_of_signal(Napi::Env env, napi_ref extras_ref, bool aborted) {
  napi_value reason = nullptr;
  try {
    Napi::Value signal = held(env, extras_ref, 0);
    Napi::Value listener = held(env, extras_ref, 1);
    if (signal.IsObject() && listener.IsFunction())
      EnvData::of(env).unwatch_abort.Call({signal, listener});
    if (aborted && signal.IsObject()) reason = signal.As<Napi::Object>().Get("reason");
  } catch (...) {
  }
  napi_delete_reference(env, extras_ref);
  return reason;
}

}  // namespace

void settle_on_js_thread(Napi::Env env, Napi::Function, EnvState* state, Settlement* raw) {
  std::unique_ptr<Settlement> settlement{raw};  // freed on every path, a torn-down env included
  if (env == nullptr) return;
  if (std::holds_alternative<Progress>(settlement->content))
    return report_progress(env, *settlement);
  if (const auto* memory = std::get_if<ExternalMemory>(&settlement->content)) {
    std::int64_t ignored = 0;
    napi_adjust_external_memory(env, memory->bytes, &ignored);
    return;
  }
  if (!std::holds_alternative<CallOutcome>(settlement->content))
    return take_items(env, *settlement);
  state->call_settled(env);
  // `this` may be collected from now on; the outcome needs none of it.
  napi_delete_reference(env, settlement->this_ref);
  Napi::Value rows;
  if (settlement->batches_ref) {
    napi_value value = nullptr;
    if (napi_get_reference_value(env, settlement->batches_ref, &value) == napi_ok)
      rows = Napi::Value(env, value);
    napi_delete_reference(env, settlement->batches_ref);
  }
  CallOutcome& outcome = std::get<CallOutcome>(settlement->content);
  if (settlement->extras_ref) {
    const bool aborted = !outcome && outcome.error().code == kAbortedCode;
    if (napi_value reason = let_go_of_signal(env, settlement->extras_ref, aborted)) {
      napi_reject_deferred(env, settlement->deferred, reason);
      return;
    }
  }
  try {
    if (outcome) {
      Napi::Value value = to_js(env, std::move(*outcome), EnvData::of(env), rows);
      napi_resolve_deferred(env, settlement->deferred, value);
    } else {
      Napi::Error error = to_js_error(env, outcome.error());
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
