// What each message for an env does once on its JS thread (EnvState::Deliver).
#pragma once

#include "napi_config.hpp"

#include "env_state.hpp"

namespace zorvane::bindings {

// JS thread. Settles the call, places its items, calls its onProgress or tells V8 of memory.
void deliver(Napi::Env env, EnvState& state, EnvMessage message);

}  // namespace zorvane::bindings
