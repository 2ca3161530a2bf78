#include "client_options.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "arguments.hpp"
#include "errors.hpp"

namespace zorvane::bindings {
namespace {

bool is_absent(const Napi::Value& value) { return value.IsUndefined() || value.IsNull(); }

[[noreturn]] void refuse(Napi::Env env, const std::string& message) {
  throw to_js_error(env, BindingError{"InvalidArg", message});
}

void read_accept_encoding(Napi::Value value, CoreOptions& options) {
  options.accept_encoding = read_optional_bool(value, "accept_encoding");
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

struct Known {
  std::string_view name;
  void (*read)(Napi::Value value, CoreOptions& options);
};

// One row per option, in alphabetical order.
constexpr Known kKnown[] = {
    {"accept_encoding", read_accept_encoding},
    {"http", read_http},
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
  for (std::uint32_t i = 0; i < keys.Length(); ++i) {
    const std::string key = keys.Get(i).ToString().Utf8Value();
    const bool known = std::any_of(std::begin(kKnown), std::end(kKnown),
                                   [&](const Known& k) { return k.name == key; });
    if (!known)
      refuse(value.Env(), "Unknown client option `" + key + "`; the options are: " + known_names());
  }
  for (const Known& known : kKnown) {
    Napi::Value field = object.Get(std::string{known.name});
    if (!is_absent(field)) known.read(field, options);
  }
  return options;
}

}  // namespace zorvane::bindings
