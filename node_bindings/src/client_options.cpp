/*
 * Turns the options object from JS into a CoreOptions in two passes driven by one table. The first
 * pass checks the object's keys against the table's names, and the second hands each value that is
 * present to its row's reader, which fills its part of the CoreOptions. Readers throw on a bad
 * value, so a partly filled CoreOptions never reaches the caller.
 */
#include "client_options.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "arguments.hpp"
#include "errors.hpp"
#include "json_value.hpp"

namespace zorvane::bindings {
namespace {

bool is_absent(const Napi::Value& value) { return value.IsUndefined() || value.IsNull(); }

// For a value of the right type but outside its set, or an unknown key; a wrong type goes through
// wrong_type instead. It never returns, so a caller can end a branch with it.
[[noreturn]] void refuse(Napi::Env env, const std::string& message) {
  throw to_js_error(env, BindingError{"InvalidArg", message});
}

void read_accept_encoding(Napi::Value value, CoreOptions& options) {
  options.accept_encoding = read_optional_bool(value, "accept_encoding");
}

void read_endpoints(Napi::Value value, CoreOptions& options) {
  if (!value.IsArray()) wrong_type(value, "napi_array_expected", "endpoints", "an array of URLs");
  auto array = value.As<Napi::Array>();
  for (std::uint32_t i = 0; i < array.Length(); ++i) {
    // The index goes into the name so that an error points at the element, as in endpoints[1] for
    // the second. The string must outlive the read_text call, which gets a pointer into it.
    const std::string name = "endpoints[" + std::to_string(i) + "]";
    options.endpoints.push_back(read_text(array.Get(i), name.c_str()));
  }
}

void read_http(Napi::Value value, CoreOptions& options) {
  const std::string mode = read_text(value, "http");
  if (mode == "2")
    options.http = HttpMode::h2;
  else if (mode == "1.1")
    options.http = HttpMode::http1;
  else if (mode == "auto")
    options.http = HttpMode::automatic;
  else
    refuse(value.Env(), "`http` must be \"2\", \"1.1\" or \"auto\", got \"" + mode + "\"");
}

// PEM text as Node's TLS options take it: a string or the bytes of a Buffer (any Uint8Array).
std::string read_pem(Napi::Value value, const std::string& name, const char* what) {
  if (value.IsString()) return value.As<Napi::String>().Utf8Value();
  // The element type is checked before the cast: a Uint16Array, say, falls through to the type
  // error below.
  if (value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == napi_uint8_array) {
    auto bytes = value.As<Napi::Uint8Array>();
    // Copies exactly the view's bytes by length, so a zero byte does not cut the text short and
    // later writes to the Buffer have no effect here.
    return std::string{reinterpret_cast<const char*>(bytes.Data()), bytes.ByteLength()};
  }
  wrong_type(value, "napi_string_expected", name, what);
}

void read_ca(Napi::Value value, CoreOptions& options) {
  constexpr const char* kWhat = "a string or a Buffer, or an array of them";
  // A lone value is reported as ca, an array's element as ca[0], ca[1] and so on. An empty array
  // adds nothing.
  if (!value.IsArray()) {
    options.ca.push_back(read_pem(value, "ca", kWhat));
    return;
  }
  auto array = value.As<Napi::Array>();
  for (std::uint32_t i = 0; i < array.Length(); ++i)
    options.ca.push_back(read_pem(array.Get(i), "ca[" + std::to_string(i) + "]", kWhat));
}

void read_cert(Napi::Value value, CoreOptions& options) {
  options.cert = read_pem(value, "cert", "a string or a Buffer");
}

void read_key(Napi::Value value, CoreOptions& options) {
  options.key = read_pem(value, "key", "a string or a Buffer");
}

void read_passphrase(Napi::Value value, CoreOptions& options) {
  options.passphrase = read_text(value, "passphrase");
}

void read_servername(Napi::Value value, CoreOptions& options) {
  options.servername = read_text(value, "servername");
}

// A row's name serves for accepting the key, listing it in the error and fetching its value, so a
// new option needs only a reader and a row.
struct Known {
  std::string_view name;
  void (*read)(Napi::Value value, CoreOptions& options);
};

// One row per option, in alphabetical order.
constexpr Known kKnown[] = {
    {"accept_encoding", read_accept_encoding},
    {"ca", read_ca},
    {"cert", read_cert},
    {"endpoints", read_endpoints},
    {"http", read_http},
    {"key", read_key},
    {"passphrase", read_passphrase},
    {"servername", read_servername},
};

std::string known_names() {
  std::string names;
  for (const Known& known : kKnown) {
    if (!names.empty()) names += ", ";
    names += known.name;
  }
  return names;
}

}  // namespace

CoreOptions read_client_options(Napi::Value value) {
  CoreOptions options;
  // Extra arguments were always ignored: only an object is read as the options.
  if (is_absent(value) || !value.IsObject() || value.IsArray() || value.IsFunction())
    return options;
  auto object = value.As<Napi::Object>();
  Napi::Array keys = object.GetPropertyNames();
  // Keys are checked before any value is read, so a misspelt key is reported even when another
  // option is also wrong, and even if its own value is undefined.
  for (std::uint32_t i = 0; i < keys.Length(); ++i) {
    const std::string key = keys.Get(i).ToString().Utf8Value();
    const bool known = std::any_of(std::begin(kKnown), std::end(kKnown),
                                   [&](const Known& k) { return k.name == key; });
    if (!known)
      refuse(value.Env(), "Unknown client option `" + key + "`; the options are: " + known_names());
  }
  // Goes in the table's order, not the object's: with both ca and http wrong, ca is the one
  // reported.
  for (const Known& known : kKnown) {
    Napi::Value field = object.Get(std::string{known.name});
    // Readers are not called for undefined or null, so { ca: null } leaves the default in place.
    if (!is_absent(field)) known.read(field, options);
  }
  return options;
}

}  // namespace zorvane::bindings
