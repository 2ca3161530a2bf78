// JS values to and from the generic JSON value of batchPost, and the names of JS types in
// messages. JS thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "napi_config.hpp"

#include "zorvane/http.hpp"

namespace zorvane::bindings {

// "undefined", "null", "boolean", "number", "string", "symbol", "function", "bigint",
// "array", "object" or "external", for error messages.
std::string type_name(const Napi::Value& value);

// Throws the TypeError "`name` must be <what>, got <type>" with `code`.
[[noreturn]] void wrong_type(const Napi::Value& value, const char* code, const std::string& name,
                             const char* what);

// The UTF-8 bytes of a JS string (lone surrogates become U+FFFD).
std::string utf8_of(napi_env env, napi_value string);

// The length JS gives valid UTF-8 text: its UTF-16 code units.
inline std::size_t utf16_length(std::string_view utf8) noexcept {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // a code point starts here
    if (c >= 0xF0) ++units;           // outside the BMP: a surrogate pair
  }
  return units;
}

// null, booleans, strings, arrays and objects (own enumerable string keys; held sorted) map
// across; a number integral and within [-2^31, 2^32-1] becomes a JSON integer, any other finite
// number a JSON float. Anything else anywhere inside (NaN, ±Infinity, undefined, functions,
// symbols, bigints) throws a TypeError naming its place under `name`, e.g. `payloads[0].a[2]`.
JsonValue to_json_value(Napi::Value value, const std::string& name);

// Objects get their members in the value's (sorted) order; unsigned integers of 2^63 and above
// become decimal strings, other integers and floats numbers, non-finite floats null.
Napi::Value json_to_js(Napi::Env env, const JsonValue& value);

}  // namespace zorvane::bindings
