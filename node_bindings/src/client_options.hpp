// The constructor's third argument: how the client reaches its server. Read once, on the JS
// thread, before anything is built; a key the client does not know is refused, so that a
// misspelt option is never silently ignored.
#pragma once

#include "napi_config.hpp"

#include "zorvane/client.hpp"

namespace zorvane::bindings {

// Anything but an object (absent, or an extra argument of another type) gives the defaults:
// HTTP/2 with prior knowledge, the built-in roots. Throws a TypeError for an option of the wrong
// type, an Error coded "InvalidArg" for an unknown key or a value outside its set.
CoreOptions read_client_options(Napi::Value value);

}  // namespace zorvane::bindings
