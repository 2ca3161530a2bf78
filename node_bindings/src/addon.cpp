// Module registration, once per environment (the main thread and each worker_thread): the
// class, the env's instance data and its cleanup hook. The core runtime is process-wide and
// outlives every env; only the env's own settlement channel is closed at its teardown.
#include <string_view>

#include "napi_config.hpp"

#include "delivery.hpp"
#include "env_state.hpp"
#include "errors.hpp"
#include "zorvane_client.hpp"

namespace zorvane::bindings {

// node_bindings/js/builders.js, built in.
extern const std::string_view kBuildersSource;

namespace {

Napi::Object compile_builders(Napi::Env env) {
  napi_value result;
  Napi::String source = Napi::String::New(env, kBuildersSource.data(), kBuildersSource.size());
  if (napi_status status = napi_run_script(env, source, &result); status != napi_ok)
    throw_status_error(env, status, "Failed to compile the result builders");
  return Napi::Value(env, result).As<Napi::Object>();
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  auto data = std::make_unique<EnvData>();
  data->state = EnvState::create(env, &deliver);
  Napi::Object builders = compile_builders(env);
  data->embedding_items = Napi::Persistent(builders.Get("embeddingItems").As<Napi::Function>());
  data->rerank_batches = Napi::Persistent(builders.Get("rerankBatches").As<Napi::Function>());
  data->join_batches = Napi::Persistent(builders.Get("joinBatches").As<Napi::Function>());
  data->classify_lists = Napi::Persistent(builders.Get("classifyLists").As<Napi::Function>());
  data->all_strings = Napi::Persistent(builders.Get("allStrings").As<Napi::Function>());
  data->pass_texts = Napi::Persistent(builders.Get("passTexts").As<Napi::Function>());
  data->row_views = Napi::Persistent(builders.Get("rowViews").As<Napi::Function>());
  data->hold_out = Napi::Persistent(builders.Get("holdOut").As<Napi::Function>());
  data->watch_abort = Napi::Persistent(builders.Get("watchAbort").As<Napi::Function>());
  data->unwatch_abort = Napi::Persistent(builders.Get("unwatchAbort").As<Napi::Function>());
  // Calls still in flight when a worker stops settle into nothing: their results are dropped
  // on the runtime thread, and no Node-API call is made for them.
  env.AddCleanupHook([state = data->state] { state->tear_down(); });
  env.SetInstanceData(data.release());
  exports.Set("ZorvaneClient", ZorvaneClient::define(env));
  // lib/stream.js's, not the package's: index.js passes it on and exports only the class.
  Napi::Object stream = ZorvaneClient::stream_entry(env);
  stream.Set("watchAbort", EnvData::of(env).watch_abort.Value());
  stream.Set("unwatchAbort", EnvData::of(env).unwatch_abort.Value());
  exports.Set("stream", stream);
  return exports;
}

}  // namespace
}  // namespace zorvane::bindings

static Napi::Object init_module(Napi::Env env, Napi::Object exports) {
  return zorvane::bindings::guarded(env, [&] { return zorvane::bindings::init(env, exports); });
}

NODE_API_MODULE(zorvane, init_module)
