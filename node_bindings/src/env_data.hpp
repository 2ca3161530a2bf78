// Per-environment instance data (main thread and each worker_thread): JS-thread state only.
#pragma once

#include <memory>

#include "napi_config.hpp"

#include "pending_call.hpp"

namespace zorvane::bindings {

struct EnvData {
  std::shared_ptr<EnvState> state;
  // The functions of node_bindings/js/builders.js: a JS loop over typed arrays makes a result
  // item for a fraction of what a handful of Node-API calls per item cost.
  Napi::FunctionReference embedding_items;
  Napi::FunctionReference rerank_batches;
  Napi::FunctionReference join_batches;
  Napi::FunctionReference classify_lists;
  Napi::FunctionReference all_strings;  // whether every element of an array is a string
  Napi::FunctionReference row_views;    // a vectors call's rows as views of its matrix
  // (signal, onAbort): onAbort runs on the signal's abort, through one listener per signal.
  Napi::FunctionReference watch_abort;
  Napi::FunctionReference unwatch_abort;

  // JS thread; the add-on's registration has set it up.
  static EnvData& of(Napi::Env env) { return *env.GetInstanceData<EnvData>(); }
};

}  // namespace zorvane::bindings
