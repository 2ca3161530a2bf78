// Methods are bridges: read the arguments on the JS thread, start one task on the runtime,
// return its Promise. The task owns everything it uses (parameters by value) and settles
// exactly once, whatever happens inside it.
#include "zorvane_client.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "client_options.hpp"
#include "env_state.hpp"
#include "errors.hpp"
#include "memory_return.hpp"
#include "pending_call.hpp"
#include "text_feed.hpp"
#include "zorvane/runtime.hpp"

namespace zorvane::bindings {
namespace {

// Marks objects built by this constructor: napi_unwrap alone would also accept an object
// wrapped by another add-on and hand back its pointer as ours.
constexpr napi_type_tag kZorvaneClientTag = {0x6f9a2c41d3e85b17ULL, 0xb2e4170c9d5a3f68ULL};

// Rethrowing is how the held exception's type is recovered. A std::exception gives its own text;
// one whose what() is empty, or a thrown value of another type, falls through to the fixed text.
// The pointer must not be null, so call this only inside a catch with std::current_exception().
std::string describe_panic(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    if (*e.what() != '\0') return e.what();
  } catch (...) {
  }
  return "Panic in async function";
}

// The engine's batch hooks for a call that takes its batches one by one: the one place that sets
// them.
template <class Args, class Batches>
void hook_batches(Args& args, const std::shared_ptr<Batches>& batches) {
  if constexpr (Batches::kEachBatch) {
    auto each = [batches](auto& answer, std::size_t batch_index) -> Result<Unit> {
      if constexpr (std::is_void_v<decltype(batches->add(answer, batch_index))>) {
        batches->add(answer, batch_index);
        return Unit{};
      } else {
        return batches->add(answer, batch_index);
      }
    };
    // Rows go straight to the matrix, each batch's by its decoder, in parallel: no body kept.
    if constexpr (Batches::kWhereDecoded)
      args.hooks.on_decoded = std::move(each);
    else
      args.hooks.on_batch = std::move(each);
  }
  if constexpr (Batches::kWhereDecoded) args.hooks.decode_while_arriving = true;
}

// The positional methods ask for compressed answers only when the client was built to: servers
// and proxies they already talk to see the same requests as before. The options API asks unless
// the call or the client says not to.
template <class Call>
bool accepts_encoding(const Call& call, const ZorvaneClientCore& core) {
  if constexpr (requires { call.accept_encoding; })
    return call.accept_encoding.value_or(core.accept_encoding().value_or(true));
  return core.accept_encoding().value_or(false);
}

template <class Args>
void set_accept_encoding(Args& args, bool on) {
  if constexpr (requires { args.settings.accept_encoding; })
    args.settings.accept_encoding = on;
  else
    args.accept_encoding = on;
}

// True when the call's Promise resolved: a stream's gate closes after any other outcome.
template <class Call>
asio::awaitable<Result<bool>> run_call(std::shared_ptr<const ZorvaneClientCore> core, Call call,
                                       PendingCall pending) {
  CallInFlight in_flight;
  const std::string key = core->api_key();
  try {
    if (call.list_empty()) {
      std::move(pending).settle(BindingError{"InvalidArg", Call::kEmptyListMessage});
      co_return false;
    }
    if constexpr (requires { call.refused; }) {
      if (call.refused) {
        std::move(pending).settle(std::move(*call.refused));
        co_return false;
      }
    }
    std::shared_ptr<typename Call::Batches> batches = call.batches(pending);
    const bool compressed = accepts_encoding(call, *core);
    auto args = std::move(call).with_defaults();
    set_accept_encoding(args, compressed);
    hook_batches(args, batches);
    auto operation = Call::operation(std::move(core), std::move(args));
    auto result = co_await std::move(operation);
    CallOutcome outcome = batches->outcome(std::move(result), key);
    const bool resolved = static_cast<bool>(outcome);
    std::move(pending).settle(std::move(outcome));
    co_return resolved;
  } catch (...) {
    std::move(pending).settle(
        BindingError{"GenericFailure", describe_panic(std::current_exception())});
  }
  co_return false;
}

// A Promise that nobody will hold: its rejection would otherwise end the process.
void ignore_rejection(Napi::Env env, Napi::Value promise) noexcept {
  try {
    if (!promise.IsPromise()) return;
    Napi::Function then = promise.As<Napi::Object>().Get("then").As<Napi::Function>();
    then.Call(promise,
              {env.Undefined(), Napi::Function::New(env, [](const Napi::CallbackInfo&) {})});
  } catch (...) {
  }
}

// A stream's chunks on the wire: at most its window at once, in source order, and none after a
// chunk has failed (its stream ends there; the JS thread resets the rest when it hears). Under
// 'auto' the window is the stream's limiter's, which its chunks' calls report into.
struct StreamGate {
  std::shared_ptr<Semaphore> turns;
  std::atomic<bool> closed{false};
  CallPacing pacing;
};
using Gate = std::shared_ptr<StreamGate>;

// A chunk behind its stream's gate: once its turn comes, it runs as its own call, and the next
// chunk's turn comes on the thread where this one ended, whether or not the JS thread is free. A
// chunk reset, or behind a failed one, while it waited sends nothing.
asio::awaitable<Result<Unit>> run_chunk(std::shared_ptr<const ZorvaneClientCore> core,
                                        VectorsCall call, PendingCall pending, Gate gate,
                                        PermitTicket turn) {
  Result<Permit, std::string> permit = co_await turn.wait();
  if (!permit || gate->closed.load() || call.control->aborted()) {
    std::move(pending).settle(BindingError{kAbortedCode, "The call was aborted"});
    co_return Unit{};
  }
  Result<bool> resolved =
      co_await run_call<VectorsCall>(std::move(core), std::move(call), std::move(pending));
  if (!(resolved && *resolved)) gate->closed.store(true);
  co_return Unit{};
}

// A stream's window of chunks, each started as its own call from a runtime thread: the JS thread
// wakes one shard a window, not one a chunk, and each call's frame is made where it runs.
asio::awaitable<Result<Unit>> start_chunks(std::shared_ptr<const ZorvaneClientCore> core,
                                           std::vector<VectorsCall> calls,
                                           std::vector<PendingCall> pending, Gate gate,
                                           std::vector<PermitTicket> turns) {
  for (std::size_t i = 0; i < calls.size(); ++i)
    runtime().spawn(
        run_chunk(core, std::move(calls[i]), std::move(pending[i]), gate, std::move(turns[i])));
  co_return Unit{};
}

Gate& gate_of(Napi::Value value) {
  if (!value.IsExternal())
    throw to_js_error(value.Env(), BindingError{"napi_invalid_arg", "A stream's gate is needed"});
  return *value.As<Napi::External<Gate>>().Data();
}

// An already aborted signal: the call rejects with its reason and sends nothing.
Napi::Promise rejected_with_reason(Napi::Env env, Napi::Object signal) {
  auto deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(signal.Get("reason"));
  return deferred.Promise();
}

// What an embedVectors call holds with its Promise: its signal, with a listener that aborts the
// call, and its onProgress. The positional methods hold neither. An already aborted signal makes
// the call's Promise here, rejected with the signal's reason, and nothing is sent.
template <class Call>
std::optional<Napi::Promise> hold_extras(Napi::Env env, Call& call,
                                         std::optional<CallExtras>& extras) {
  if constexpr (requires { call.signal; }) {
    if (call.signal) {
      auto signal = Napi::Value(env, call.signal).As<Napi::Object>();
      if (signal.Get("aborted").ToBoolean()) return rejected_with_reason(env, signal);
    }
    call.control = std::make_shared<CallControl>();
    extras = CallExtras{call.signal, nullptr, call.on_progress, call.out};
    if (call.signal) {
      Napi::Function listener = Napi::Function::New(
          env, [control = call.control](const Napi::CallbackInfo&) { control->abort(); }, "abort");
      extras->listener = listener;
      // Before the Promise exists: a signal that refuses the listener throws, and no Promise is
      // left behind to reject with nobody holding it.
      EnvData::of(env).watch_abort.Call({Napi::Value(env, call.signal), listener});
    }
  }
  return std::nullopt;
}

}  // namespace

// The class is defined with no members, then the functions are put on its prototype, where
// instances share them. Each finds its client through unwrap.
Napi::Function ZorvaneClient::define(Napi::Env env) {
  Napi::Function cls = DefineClass(env, "ZorvaneClient", {});
  auto prototype = cls.Get("prototype").As<Napi::Object>();
  // Plain functions rather than ObjectWrap instance methods: those unwrap `this` themselves and
  // fail with a generic message.
  prototype.DefineProperties({
      Napi::PropertyDescriptor::Value(
          "batchPost", Napi::Function::New<batch_post>(env, "batchPost"), napi_default_jsproperty),
      Napi::PropertyDescriptor::Value("classify", Napi::Function::New<classify>(env, "classify"),
                                      napi_default_jsproperty),
      Napi::PropertyDescriptor::Value("embed", Napi::Function::New<embed>(env, "embed"),
                                      napi_default_jsproperty),
      Napi::PropertyDescriptor::Value("embedVectors",
                                      Napi::Function::New<embed_vectors>(env, "embedVectors"),
                                      napi_default_jsproperty),
      Napi::PropertyDescriptor::Value("rerank", Napi::Function::New<rerank>(env, "rerank"),
                                      napi_default_jsproperty),
  });
  return cls;
}

Napi::Object ZorvaneClient::stream_entry(Napi::Env env) {
  Napi::Object entry = Napi::Object::New(env);
  entry.Set("embedWindow", Napi::Function::New<embed_stream_window>(env, "embedWindow"));
  entry.Set("gate", Napi::Function::New<stream_gate>(env, "gate"));
  entry.Set("checkOptions", Napi::Function::New<check_stream_options>(env, "checkOptions"));
  entry.Set("concurrency", Napi::Function::New<stream_concurrency>(env, "concurrency"));
  return entry;
}

ZorvaneClient::ZorvaneClient(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<ZorvaneClient>{info} {
  guarded(info.Env(), [&] { construct(info); });
}

void ZorvaneClient::construct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string base_url = read_text(info[0], "base_url");
  std::optional<std::string> api_key = read_optional_text(info[1], "api_key");
  CoreOptions options = read_client_options(info[2]);
  runtime();  // created on first use, here rather than inside a later call
  // Selector 2, as always: the pool of 64 clients, speaking the HTTP that `options.http` names.
  auto core =
      ZorvaneClientCore::make(std::move(base_url), std::move(api_key), 2, std::move(options));
  if (!core) throw to_js_error(env, convert_core_error_to_napi_error(std::move(core).error()));
  core_ = std::move(core).value();
  if (napi_status status = napi_type_tag_object(env, info.This(), &kZorvaneClientTag);
      status != napi_ok)
    throw_status_error(env, status, "Failed to initialize class `constructor`");
}

// Both statuses are ignored on purpose of the defaults: a failed tag check leaves ours false and a
// failed unwrap leaves client null, so every failure ends in the one error below. Calling embed
// with a plain object as `this` takes that route.
ZorvaneClient& ZorvaneClient::unwrap(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Value self = info.This();
  bool ours = false;
  if (self.IsObject()) napi_check_object_type_tag(env, self, &kZorvaneClientTag, &ours);
  ZorvaneClient* client = nullptr;
  if (ours) napi_unwrap(env, self, reinterpret_cast<void**>(&client));
  if (client == nullptr)
    throw to_js_error(env, BindingError{"napi_invalid_arg",
                                        "Failed to unwrap exclusive reference of `ZorvaneClient` "
                                        "type from napi value"});
  return *client;
}

template <class Call>
Napi::Value ZorvaneClient::start(const Napi::CallbackInfo& info,
                                 Call (*read)(const Napi::CallbackInfo&)) {
  Napi::Env env = info.Env();
  ZorvaneClient& self = unwrap(info);
  Call call = read(info);
  std::optional<CallExtras> extras;
  if (std::optional<Napi::Promise> settled = hold_extras(env, call, extras)) return *settled;
  const UnreadTexts unread = unread_texts(call.text_list());
  auto [pending, promise] = PendingCall::start(env, info.This().As<Napi::Object>(),
                                               Call::kSendsItemsAhead, extras ? &*extras : nullptr);
  // The task's own share of the core: the strong reference keeps this object alive until the
  // call settles, but env teardown finalizes objects regardless.
  runtime().spawn(run_call<Call>(self.core_, std::move(call), std::move(pending)));
  feed_texts(env, unread, promise);
  return promise;
}

Napi::Value ZorvaneClient::embed(const Napi::CallbackInfo& info) {
  // The reader's return type selects Call, and with it the run_call instance.
  return guarded(info.Env(), [&] { return start(info, &read_embed_call); });
}

Napi::Value ZorvaneClient::embed_vectors(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return start(info, &read_vectors_call); });
}

// One call per chunk, each as embedVectors starts it, from one crossing into the add-on: the
// stream's JS thread pays for its options, its texts and its Promises once a window, not once a
// chunk, and aborts a chunk through its control rather than a signal and a listener of its own.
Napi::Value ZorvaneClient::embed_stream_window(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] {
    Napi::Env env = info.Env();
    ZorvaneClient& self = unwrap(info);
    Gate gate = gate_of(info[5]);
    std::vector<VectorsCall> calls = read_stream_window(info, gate->pacing);
    auto controls = std::make_shared<std::vector<std::shared_ptr<CallControl>>>();
    controls->reserve(calls.size());
    Napi::Array promises = Napi::Array::New(env, calls.size());
    Napi::Object client = info.This().As<Napi::Object>();
    std::vector<PendingCall> pending;
    pending.reserve(calls.size());
    std::vector<PermitTicket> turns;
    turns.reserve(calls.size());
    try {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        VectorsCall& call = calls[i];
        call.control = std::make_shared<CallControl>();
        std::optional<CallExtras> extras;
        if (call.on_progress || call.out)
          extras = CallExtras{nullptr, nullptr, call.on_progress, call.out};
        auto [made, promise] = PendingCall::start(env, client, VectorsCall::kSendsItemsAhead,
                                                  extras ? &*extras : nullptr);
        pending.push_back(std::move(made));
        controls->push_back(call.control);
        promises.Set(static_cast<std::uint32_t>(i), promise);
      }
    } catch (...) {
      // Nothing was sent: the Promises made are nobody's, and their rejections ignored.
      for (std::size_t i = 0; i < pending.size(); ++i)
        ignore_rejection(env, promises.Get(static_cast<std::uint32_t>(i)));
      throw;
    }
    // Places at the gate in source order, taken once nothing more can throw.
    for (std::size_t i = 0; i < calls.size(); ++i) turns.push_back(gate->turns->enqueue());
    runtime().spawn(
        start_chunks(self.core_, std::move(calls), std::move(pending), gate, std::move(turns)));
    Napi::Function abort = Napi::Function::New(
        env,
        [controls](const Napi::CallbackInfo& info) {
          const double at = info[0].IsNumber() ? info[0].As<Napi::Number>().DoubleValue() : -1;
          if (at >= 0 && at < static_cast<double>(controls->size()))
            (*controls)[static_cast<std::size_t>(at)]->abort();
        },
        "abort");
    Napi::Array made = Napi::Array::New(env, 2);
    made.Set(0u, promises);
    made.Set(1u, abort);
    return made;
  });
}

// gate(options, window): the stream's pacing as its options ask ('auto' concurrency or hedging,
// else none), and its gate, whose permits follow the limiter under 'auto'.
Napi::Value ZorvaneClient::stream_gate(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] {
    auto gate = std::make_shared<StreamGate>();
    gate->pacing = stream_pacing(info, unwrap(info).core_->pacing_memory());
    const double asked = info[1].IsNumber() ? info[1].As<Napi::Number>().DoubleValue() : 1;
    // The stream's window, a count already in its range; anything else lets one chunk through.
    std::size_t permits =
        asked >= 1 && asked <= 1024 ? static_cast<std::size_t>(asked) : std::size_t{1};
    if (const std::shared_ptr<ConcurrencyLimiter>& limiter = gate->pacing.limiter)
      permits = limiter->limit();
    gate->turns = Semaphore::create(permits);
    // Before any chunk reports into the limiter: nothing else follows its limit.
    if (const std::shared_ptr<ConcurrencyLimiter>& limiter = gate->pacing.limiter)
      limiter->on_change([turns = std::weak_ptr<Semaphore>{gate->turns}](std::size_t limit) {
        if (std::shared_ptr<Semaphore> held = turns.lock()) held->set_limit(limit);
      });
    auto held = std::make_unique<Gate>(std::move(gate));
    auto made = Napi::External<Gate>::New(info.Env(), held.get(),
                                          [](Napi::Env, Gate* gate) { delete gate; });
    held.release();
    return made;
  });
}

Napi::Value ZorvaneClient::check_stream_options(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] {
    unwrap(info);
    check_vectors_options(info);
    return info.Env().Undefined();
  });
}

// The stream's limit now, or null when its concurrency is fixed.
Napi::Value ZorvaneClient::stream_concurrency(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&]() -> Napi::Value {
    const std::shared_ptr<ConcurrencyLimiter>& limiter = gate_of(info[0])->pacing.limiter;
    if (!limiter) return info.Env().Null();
    return Napi::Number::New(info.Env(), static_cast<double>(limiter->limit()));
  });
}

Napi::Value ZorvaneClient::rerank(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return start(info, &read_rerank_call); });
}

Napi::Value ZorvaneClient::classify(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return start(info, &read_classify_call); });
}

Napi::Value ZorvaneClient::batch_post(const Napi::CallbackInfo& info) {
  // As with the other calls through start, a bad argument throws here, while an empty list rejects
  // the Promise later.
  return guarded(info.Env(), [&] { return start(info, &read_batch_post_call); });
}

}  // namespace zorvane::bindings
