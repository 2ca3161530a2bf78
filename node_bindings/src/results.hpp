// The plain JS objects the methods resolve with, built straight from the core's records on
// the JS thread: every field present (null when absent), property names created in ascending
// byte order, 32-bit floats widened exactly, non-finite floats as null.
#pragma once

#include "napi_config.hpp"

#include "call_value.hpp"
#include "env_state.hpp"

namespace zorvane::bindings {

// Consumes the core result; throws Napi::Error only when the env can no longer run JS.
// `batches`: for an embed or rerank call, the JS items of each batch, sent ahead.
Napi::Value to_js(Napi::Env env, CallValue value, EnvData& data, Napi::Value batches);

}  // namespace zorvane::bindings
