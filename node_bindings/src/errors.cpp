// Only the kind and the carried text cross into JS; the display prefix never does.
#include "errors.hpp"

#include <cstddef>
#include <iterator>
#include <utility>

namespace zorvane::bindings {

// Failures arrive as a core ClientError, a Node-API status or a C++ exception and leave as JS
// errors with a string `code`. Apart from conversion errors, each is first a BindingError, which
// needs no env, and to_js_error turns that into the JS object.
BindingError convert_core_error_to_napi_error(zorvane::ClientError error, std::string_view key) {
  const char* code =
      error.kind() == zorvane::ErrorKind::InvalidParameter ? "InvalidArg" : "GenericFailure";
  return {code, zorvane::redact_secret(std::move(error).message(), key)};
}

Napi::Error to_js_error(Napi::Env env, const BindingError& error) {
  Napi::Error js = Napi::Error::New(env, error.message);
  js.Set("code", Napi::String::New(env, error.code));
  return js;
}

void throw_conversion_error(Napi::Env env, const char* code, const std::string& message) {
  // A TypeError, as Node's own argument checks throw: the caller passed the wrong kind of value.
  Napi::TypeError js = Napi::TypeError::New(env, message);
  js.Set("code", Napi::String::New(env, code));
  throw js;
}

std::string status_name(napi_status status) {
  // Indexed by the status's number, so the order must follow the napi_status enum from napi_ok =
  // 0: status 10 gives "napi_pending_exception", and 22, one past the end, gives "napi_status_22".
  static constexpr const char* kNames[] = {
      "napi_ok",
      "napi_invalid_arg",
      "napi_object_expected",
      "napi_string_expected",
      "napi_name_expected",
      "napi_function_expected",
      "napi_number_expected",
      "napi_boolean_expected",
      "napi_array_expected",
      "napi_generic_failure",
      "napi_pending_exception",
      "napi_cancelled",
      "napi_escape_called_twice",
      "napi_handle_scope_mismatch",
      "napi_callback_scope_mismatch",
      "napi_queue_full",
      "napi_closing",
      "napi_bigint_expected",
      "napi_date_expected",
      "napi_arraybuffer_expected",
      "napi_detachable_arraybuffer_expected",
      "napi_would_deadlock",
  };
  auto index = static_cast<std::size_t>(status);
  if (index < std::size(kNames)) return kNames[index];
  return "napi_status_" + std::to_string(index);
}

void throw_status_error(Napi::Env env, napi_status status, const char* message) {
  if (env.IsExceptionPending()) throw env.GetAndClearPendingException();
  throw to_js_error(env, BindingError{status_name(status), message});
}

void throw_as_js_error(Napi::Env env, std::exception_ptr fault) {
  // Kept when the fault is no std::exception or its what() is empty.
  std::string message = "Native failure";
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base, which would otherwise take it and report the
    // library's own what().
    message = "Out of memory";
  } catch (const std::exception& e) {
    if (*e.what() != '\0') message = e.what();
  } catch (...) {
  }
  // Cleared before to_js_error runs, because setting `code` on an object fails while an exception
  // is pending.
  if (env.IsExceptionPending()) throw env.GetAndClearPendingException();
  throw to_js_error(env, BindingError{"GenericFailure", message});
}

}  // namespace zorvane::bindings
