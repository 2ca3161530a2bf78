// Methods are bridges: read the arguments on the JS thread, start one task on the runtime,
// return its Promise. The task owns everything it uses (parameters by value) and settles
// exactly once, whatever happens inside it.
#include "zorvane_client.hpp"

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "client_options.hpp"
#include "env_data.hpp"
#include "errors.hpp"
#include "items_ahead.hpp"
#include "memory_return.hpp"
#include "pending_call.hpp"
#include "text_feed.hpp"
#include "vectors.hpp"
#include "zorvane/runtime.hpp"

namespace zorvane::bindings {
namespace {

// Marks objects built by this constructor: napi_unwrap alone would also accept an object
// wrapped by another add-on and hand back its pointer as ours.
constexpr napi_type_tag kZorvaneClientTag = {0x6f9a2c41d3e85b17ULL, 0xb2e4170c9d5a3f68ULL};

std::string describe_panic(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    if (*e.what() != '\0') return e.what();
  } catch (...) {
  }
  return "Panic in async function";
}

// The positional methods ask for compressed answers only when the client was built to: servers
// and proxies they already talk to see the same requests as before.
template <class Args>
void apply_accept_encoding(Args& args, const ZorvaneClientCore& core) {
  const bool on = core.accept_encoding().value_or(false);
  if constexpr (requires { args.settings.accept_encoding; })
    args.settings.accept_encoding = on;
  else
    args.accept_encoding = on;
}

template <class Call>
asio::awaitable<Result<Unit>> run_call(std::shared_ptr<const ZorvaneClientCore> core, Call call,
                                       PendingCall pending) {
  CallInFlight in_flight;
  const std::string key = core->api_key();
  try {
    if (call.list_empty()) {
      std::move(pending).settle(BindingError{"InvalidArg", Call::kEmptyListMessage});
      co_return Unit{};
    }
    auto args = std::move(call).with_defaults();
    apply_accept_encoding(args, *core);
    std::function<void()> send_last_items;
    if constexpr (Call::kSendsItemsAhead) send_last_items = send_items_ahead(args, pending);
    auto operation = Call::operation(std::move(core), std::move(args));
    auto result = co_await std::move(operation);
    if constexpr (Call::kSendsItemsAhead) {
      if (result) {
        send_last_items();  // ahead of the settlement
        drop_items_sent_ahead(result.value());
      }
    }
    if (result)
      std::move(pending).settle(CallValue{std::move(result).value()});
    else
      std::move(pending).settle(convert_core_error_to_napi_error(std::move(result).error(), key));
  } catch (...) {
    std::move(pending).settle(
        BindingError{"GenericFailure", describe_panic(std::current_exception())});
  }
  co_return Unit{};
}

asio::awaitable<Result<Unit>> run_vectors_call(std::shared_ptr<const ZorvaneClientCore> core,
                                               VectorsCall call, PendingCall pending,
                                               std::shared_ptr<CallControl> control) {
  CallInFlight in_flight;
  const std::string key = core->api_key();
  try {
    if (call.list_empty()) {
      std::move(pending).settle(BindingError{"InvalidArg", VectorsCall::kEmptyListMessage});
      co_return Unit{};
    }
    if (call.refused) {
      std::move(pending).settle(std::move(*call.refused));
      co_return Unit{};
    }
    std::optional<ProgressSink> progress;
    if (call.on_progress) progress = pending.progress_sink();
    auto rows =
        std::make_shared<VectorRows>(call.input.length, call.first_index, std::move(progress),
                                     control->counters(), pending.memory_notice());
    // The options API asks for compressed answers unless the call or the client says not to.
    const bool accept_encoding =
        call.accept_encoding.value_or(core->accept_encoding().value_or(true));
    auto args = std::move(call).with_defaults();
    args.settings.accept_encoding = accept_encoding;
    args.on_batch = [rows](CoreOpenAIEmbeddingsResponse& answer, std::size_t) {
      return rows->add(answer);
    };
    args.control = control;
    args.decode_while_arriving = true;   // rows go straight to the matrix: no body kept per request
    args.on_batch_where_decoded = true;  // and there in parallel, each batch by its decoder
    auto result =
        co_await ZorvaneClientCore::process_embeddings_requests(std::move(core), std::move(args));
    rows->report_end();
    if (!result) {
      std::move(pending).settle(
          control->aborted() ? BindingError{kAbortedCode, "The call was aborted"}
                             : convert_core_error_to_napi_error(std::move(result).error(), key));
      co_return Unit{};
    }
    CoreOpenAIEmbeddingsResponse& answer = *result;
    std::move(pending).settle(CallValue{VectorsResult{
        std::move(*rows).take(), std::move(answer.model), answer.usage, answer.total_time,
        std::move(answer.individual_request_times), std::move(answer.response_headers)}});
  } catch (...) {
    std::move(pending).settle(
        BindingError{"GenericFailure", describe_panic(std::current_exception())});
  }
  co_return Unit{};
}

// An already aborted signal: the call rejects with its reason and sends nothing.
Napi::Promise rejected_with_reason(Napi::Env env, Napi::Object signal) {
  auto deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(signal.Get("reason"));
  return deferred.Promise();
}

}  // namespace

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
  const std::uint8_t version = options.http == HttpMode::http1 ? 1 : 2;
  auto core =
      ZorvaneClientCore::make(std::move(base_url), std::move(api_key), version, std::move(options));
  if (!core) throw to_js_error(env, convert_core_error_to_napi_error(std::move(core).error()));
  core_ = std::move(core).value();
  if (napi_status status = napi_type_tag_object(env, info.This(), &kZorvaneClientTag);
      status != napi_ok)
    throw_status_error(env, status, "Failed to initialize class `constructor`");
}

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
  ZorvaneClient& self = unwrap(info);
  Call call = read(info);
  const UnreadTexts unread = unread_texts(call.text_list());
  auto [pending, promise] =
      PendingCall::start(info.Env(), info.This().As<Napi::Object>(), Call::kSendsItemsAhead);
  // The task's own share of the core: the strong reference keeps this object alive until the
  // call settles, but env teardown finalizes objects regardless.
  runtime().spawn(run_call<Call>(self.core_, std::move(call), std::move(pending)));
  feed_texts(info.Env(), unread, promise);
  return promise;
}

Napi::Value ZorvaneClient::embed(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return start(info, &read_embed_call); });
}

Napi::Value ZorvaneClient::embed_vectors(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&]() -> Napi::Value {
    Napi::Env env = info.Env();
    ZorvaneClient& self = unwrap(info);
    VectorsCall call = read_vectors_call(info);
    if (call.signal) {
      auto signal = Napi::Value(env, call.signal).As<Napi::Object>();
      if (signal.Get("aborted").ToBoolean()) return rejected_with_reason(env, signal);
    }
    const UnreadTexts unread = unread_texts(&call.input);
    auto control = std::make_shared<CallControl>();
    CallExtras extras{call.signal, nullptr, call.on_progress};
    if (call.signal) {
      Napi::Function listener = Napi::Function::New(
          env, [control](const Napi::CallbackInfo&) { control->abort(); }, "abort");
      extras.listener = listener;
      // Before the Promise exists: a signal that refuses the listener throws, and no Promise is
      // left behind to reject with nobody holding it.
      EnvData::of(env).watch_abort.Call({Napi::Value(env, call.signal), listener});
    }
    auto [pending, promise] =
        PendingCall::start(env, info.This().As<Napi::Object>(), false, &extras);
    runtime().spawn(
        run_vectors_call(self.core_, std::move(call), std::move(pending), std::move(control)));
    feed_texts(env, unread, promise);
    return promise;
  });
}

Napi::Value ZorvaneClient::rerank(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return start(info, &read_rerank_call); });
}

Napi::Value ZorvaneClient::classify(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return start(info, &read_classify_call); });
}

Napi::Value ZorvaneClient::batch_post(const Napi::CallbackInfo& info) {
  return guarded(info.Env(), [&] { return start(info, &read_batch_post_call); });
}

}  // namespace zorvane::bindings
