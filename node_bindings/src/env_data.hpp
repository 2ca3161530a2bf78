// Per-environment instance data (main thread and each worker_thread): JS-thread state only.
#pragma once

#include <memory>

#include "napi_config.hpp"

#include "pending_call.hpp"

namespace zorvane::bindings {

struct EnvData {
  std::shared_ptr<EnvState> state;
  // Turns one Float64Array of concatenated rows into plain arrays: an indexed JS loop is about
  // ten times faster than one Node-API call per element.
  Napi::FunctionReference split_rows;

  // JS thread; the add-on's registration has set it up.
  static EnvData& of(Napi::Env env) { return *env.GetInstanceData<EnvData>(); }
};

}  // namespace zorvane::bindings
