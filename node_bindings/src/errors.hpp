// The binding's errors: a status name and a message, and the one place that turns them, or a
// core ClientError, into a JS Error. JS values are made on the JS thread only.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "napi_config.hpp"

#include "binding_error.hpp"
#include "zorvane/errors.hpp"

namespace zorvane::bindings {

// InvalidParameter becomes "InvalidArg", every other kind "GenericFailure"; the message is the
// carried text without the kind's display prefix (an Http error's status is already in it), and
// without the client's `key` (redact_secret): whatever the core quotes, no key reaches JS.
BindingError convert_core_error_to_napi_error(zorvane::ClientError error,
                                              std::string_view key = {});

// An Error with `message` and `code`. Throws Napi::Error only if the env can no longer run JS.
Napi::Error to_js_error(Napi::Env env, const BindingError& error);

// A JS value that cannot become the declared argument type; thrown synchronously.
// `code` names the failed check the way Node-API statuses are named ("napi_string_expected").
[[noreturn]] void throw_conversion_error(Napi::Env env, const char* code,
                                         const std::string& message);

// The name of a Node-API status ("napi_pending_exception"); "napi_status_<n>" for one we do
// not know.
std::string status_name(napi_status status);

// A failed Node-API call of the glue itself: `message` with the call's status name as `code`.
// A JS exception already pending (a throwing getter, a terminating worker) wins over it.
[[noreturn]] void throw_status_error(Napi::Env env, napi_status status, const char* message);

// A C++ exception other than a JS error, as a JS error: node-addon-api's wrappers pass only
// Napi::Error to JS, and anything else would reach std::terminate and take the process down.
[[noreturn]] void throw_as_js_error(Napi::Env env, std::exception_ptr fault);

// Runs `body` (an entry point from JS) so that every failure becomes a JS exception.
template <class Body>
decltype(auto) guarded(Napi::Env env, Body&& body) {
  try {
    return body();
  } catch (const Napi::Error&) {
    throw;
  } catch (...) {
    throw_as_js_error(env, std::current_exception());
  }
}

// Room for what an array's length promises, up to a bound: a sparse array can claim 2^32 - 1
// elements, and reading stops at its first hole anyway.
inline std::size_t reservable(std::size_t length) noexcept {
  constexpr std::size_t kMostReserved = 1 << 20;
  return length < kMostReserved ? length : kMostReserved;
}

}  // namespace zorvane::bindings
