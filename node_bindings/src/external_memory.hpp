// Native memory handed to V8 as the memory of an ArrayBuffer, without a copy. JS thread only.
#pragma once

#include <cstddef>

#include "napi_config.hpp"

namespace zorvane::bindings {

// Called once V8 drops the buffer; `context` as given to hand_to_v8.
using FreeHanded = void (*)(napi_env env, void* data, void* context) noexcept;

// An ArrayBuffer over `bytes` bytes at `data`, which `free` releases once V8 no longer needs it.
// nullptr, with no JS exception left pending and `data` still the caller's, where Node will not
// take the memory: external buffers not allowed, or more than it makes one of (Node 20 makes it
// as a Buffer, of at most 4 GiB, and has the memory's finalizer called as it refuses one).
napi_value hand_to_v8(napi_env env, void* data, std::size_t bytes, FreeHanded free, void* context);

}  // namespace zorvane::bindings
