// The JS thread's side of the messages for an env: a call settled, items of its batches placed,
// its progress reported, V8 told of memory. Nothing here lets a failure escape: it runs from a
// C callback, and a JS exception left pending would surface in whatever JS runs next.
#include "delivery.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors.hpp"
#include "items_ahead.hpp"
#include "results.hpp"

namespace zorvane::bindings {
namespace {

// The items of some batches become JS values now, in the call's array at their batches' places.
void take_items(Napi::Env env, ItemsAhead& message) {
  try {
    napi_value batches = nullptr;
    if (napi_get_reference_value(env, message.batches_ref, &batches) != napi_ok ||
        batches == nullptr)
      return;
    place_items_sent_ahead(env, Napi::Array(env, batches), std::move(message.items),
                           EnvData::of(env));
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
void report_progress(Napi::Env env, const ProgressReport& message) {
  try {
    Napi::Value callback = held(env, message.extras_ref, 2);
    if (!callback.IsFunction()) return;
    const Progress& progress = message.progress;
    Napi::Object report = Napi::Object::New(env);
    report.Set("done", Napi::Number::New(env, static_cast<double>(progress.done)));
    report.Set("total", Napi::Number::New(env, static_cast<double>(progress.total)));
    report.Set("requests", Napi::Number::New(env, static_cast<double>(progress.requests)));
    report.Set("retries", Napi::Number::New(env, static_cast<double>(progress.retries)));
    report.Set("hedges", Napi::Number::New(env, static_cast<double>(progress.hedges)));
    report.Set("concurrency", Napi::Number::New(env, static_cast<double>(progress.concurrency)));
    report.Set("elapsed_s", Napi::Number::New(env, progress.elapsed_s));
    report.Set("waited_s", Napi::Number::New(env, progress.waited_s));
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

// A call's outcome becomes its Promise's: resolved with the result built now, or rejected.
void settle_on_js_thread(Napi::Env env, EnvState& state, Settlement& settlement) {
  state.call_settled(env);
  // `this` may be collected from now on; the outcome needs none of it.
  napi_delete_reference(env, settlement.this_ref);
  Napi::Value rows;
  if (settlement.batches_ref) {
    napi_value value = nullptr;
    if (napi_get_reference_value(env, settlement.batches_ref, &value) == napi_ok)
      rows = Napi::Value(env, value);
    napi_delete_reference(env, settlement.batches_ref);
  }
  CallOutcome& outcome = settlement.outcome;
  if (settlement.extras_ref) {
    // A vectors call's `out`, which its result views; held by the call until now.
    if (!settlement.batches_ref) rows = held(env, settlement.extras_ref, 3);
    const bool aborted = !outcome && outcome.error().code == kAbortedCode;
    if (napi_value reason = let_go_of_signal(env, settlement.extras_ref, aborted)) {
      napi_reject_deferred(env, settlement.deferred, reason);
      return;
    }
  }
  try {
    if (outcome) {
      Napi::Value value = to_js(env, std::move(*outcome), EnvData::of(env), rows);
      napi_resolve_deferred(env, settlement.deferred, value);
    } else {
      Napi::Error error = to_js_error(env, outcome.error());
      napi_reject_deferred(env, settlement.deferred, error.Value());
    }
  } catch (const Napi::Error& error) {
    // A result that cannot be built still settles the call, unless the env can run no more JS
    // (worker.terminate()): then nobody is left to tell. Raw calls only: nothing may throw
    // out of this C callback.
    napi_value reason = nullptr;
    if (!error.IsEmpty() && napi_get_reference_value(env, error, &reason) == napi_ok && reason)
      napi_reject_deferred(env, settlement.deferred, reason);
  } catch (...) {
  }
}

}  // namespace

void deliver(Napi::Env env, EnvState& state, EnvMessage message) {
  std::visit(
      [&](auto& content) {
        using Content = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<Content, Settlement>) {
          settle_on_js_thread(env, state, content);
        } else if constexpr (std::is_same_v<Content, ItemsAhead>) {
          take_items(env, content);
        } else if constexpr (std::is_same_v<Content, ProgressReport>) {
          report_progress(env, content);
        } else {
          std::int64_t ignored = 0;
          napi_adjust_external_memory(env, content.bytes, &ignored);
        }
      },
      message);
}

}  // namespace zorvane::bindings
