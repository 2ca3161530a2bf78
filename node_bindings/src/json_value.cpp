// The JS-to-JSON walk reports the place of a bad value by prepending path segments while the
// error unwinds, so the common, valid case builds no path at all.
#include "json_value.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <vector>

#include "errors.hpp"

namespace zorvane::bindings {
namespace {

// Deep enough for any real payload, shallow enough that a cyclic object fails cleanly
// long before the native stack of a worker thread runs out.
constexpr int kMaxDepth = 1000;

struct NotJson {
  std::string where;  // path below the top-level name
  std::string what;   // "got NaN", "is nested too deeply"
};

bool is_identifier(const std::string& key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (unsigned char c : key)
    if (!(std::isalnum(c) || c == '_' || c == '$')) return false;
  return true;
}

std::string key_segment(const std::string& key) {
  return is_identifier(key) ? "." + key : "[" + JsonValue(key).dump() + "]";
}

void check(napi_env env, napi_status status) {
  if (status != napi_ok) throw_status_error(env, status, "Failed to read a JS value");
}

JsonValue number_to_json(double d) {
  if (!std::isfinite(d))
    throw NotJson{"", "got " + std::string{std::isnan(d) ? "NaN"
                                           : d > 0       ? "Infinity"
                                                         : "-Infinity"}};
  if (d == std::trunc(d) && d >= -2147483648.0 && d <= 4294967295.0)
    return JsonValue(static_cast<std::int64_t>(d));
  return JsonValue(d);
}

JsonValue convert(Napi::Env env, napi_value value, int depth);

JsonValue convert_array(Napi::Env env, napi_value array, int depth) {
  std::uint32_t length = 0;
  check(env, napi_get_array_length(env, array, &length));
  JsonValue out = JsonValue::array();
  out.get_ref<JsonValue::array_t&>().reserve(reservable(length));
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element;
    check(env, napi_get_element(env, array, i, &element));
    try {
      out.push_back(convert(env, element, depth + 1));
    } catch (NotJson& e) {
      e.where = "[" + std::to_string(i) + "]" + e.where;
      throw;
    }
  }
  return out;
}

JsonValue convert_object(Napi::Env env, napi_value object, int depth) {
  napi_value names;
  check(env, napi_get_all_property_names(
                 env, object, napi_key_own_only,
                 static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                 napi_key_numbers_to_strings, &names));
  std::uint32_t count = 0;
  check(env, napi_get_array_length(env, names, &count));
  JsonValue out = JsonValue::object();
  auto& members = out.get_ref<JsonValue::object_t&>();
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value name;
    napi_value member;
    check(env, napi_get_element(env, names, i, &name));
    check(env, napi_get_property(env, object, name, &member));
    std::string key = utf8_of(env, name);
    try {
      JsonValue converted = convert(env, member, depth + 1);
      members.insert_or_assign(std::move(key), std::move(converted));
    } catch (NotJson& e) {
      e.where = key_segment(key) + e.where;
      throw;
    }
  }
  return out;
}

JsonValue convert(Napi::Env env, napi_value value, int depth) {
  if (depth > kMaxDepth)
    throw NotJson{"", "is nested more than " + std::to_string(kMaxDepth) + " levels deep"};
  napi_valuetype type;
  check(env, napi_typeof(env, value, &type));
  switch (type) {
    case napi_null: return nullptr;
    case napi_boolean: {
      bool b = false;
      check(env, napi_get_value_bool(env, value, &b));
      return b;
    }
    case napi_number: {
      double d = 0;
      check(env, napi_get_value_double(env, value, &d));
      return number_to_json(d);
    }
    case napi_string: return utf8_of(env, value);
    case napi_object: {
      bool is_array = false;
      check(env, napi_is_array(env, value, &is_array));
      return is_array ? convert_array(env, value, depth) : convert_object(env, value, depth);
    }
    default: throw NotJson{"", "got " + type_name(Napi::Value(env, value))};
  }
}

Napi::Value object_to_js(Napi::Env env, const JsonValue::object_t& members);

}  // namespace

std::string utf8_of(napi_env env, napi_value string) {
  // Asking for the UTF-8 length scans the whole string; the UTF-16 length is free. Most texts
  // are ASCII, whose UTF-8 is as long: write once into that much room plus a little, and scan
  // for the exact length only when the text did not fit. A cut-off write leaves fewer than
  // four bytes unused (the character that did not fit), so four or more unused means done.
  std::size_t units = 0;
  check(env, napi_get_value_string_utf16(env, string, nullptr, 0, &units));
  std::string text(units + 4, '\0');
  std::size_t written = 0;
  check(env, napi_get_value_string_utf8(env, string, text.data(), text.size() + 1, &written));
  if (text.size() - written >= 4) {
    text.resize(written);
    return text;
  }
  check(env, napi_get_value_string_utf8(env, string, nullptr, 0, &written));
  text.assign(written, '\0');
  check(env, napi_get_value_string_utf8(env, string, text.data(), written + 1, &written));
  return text;
}

std::string type_name(const Napi::Value& value) {
  switch (value.Type()) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_function: return "function";
    case napi_bigint: return "bigint";
    case napi_external: return "external";
    case napi_object: return value.IsArray() ? "array" : "object";
  }
  return "unknown";
}

[[noreturn]] void wrong_type(const Napi::Value& value, const char* code, const std::string& name,
                             const char* what) {
  throw_conversion_error(value.Env(), code,
                         "`" + name + "` must be " + what + ", got " + type_name(value));
}

JsonValue to_json_value(Napi::Value value, const std::string& name) {
  try {
    return convert(value.Env(), value, 0);
  } catch (const NotJson& e) {
    throw_conversion_error(value.Env(), "napi_invalid_arg",
                           "`" + name + e.where + "` must be a JSON value, " + e.what);
  }
}

namespace {

Napi::Value object_to_js(Napi::Env env, const JsonValue::object_t& members) {
  std::vector<napi_property_descriptor> properties;
  properties.reserve(members.size());
  for (const auto& [key, member] : members) {
    napi_value name;
    check(env, napi_create_string_utf8(env, key.data(), key.size(), &name));
    // Defined, not assigned: a member named "__proto__" stays an own property, as with JSON.parse.
    properties.push_back({nullptr, name, nullptr, nullptr, nullptr, json_to_js(env, member),
                          napi_default_jsproperty, nullptr});
  }
  napi_value object;
  check(env, napi_create_object(env, &object));
  if (!properties.empty())
    check(env, napi_define_properties(env, object, properties.size(), properties.data()));
  return Napi::Value(env, object);
}

}  // namespace

Napi::Value json_to_js(Napi::Env env, const JsonValue& value) {
  using Type = JsonValue::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary:  // never produced by the reader
      return env.Null();
    case Type::boolean: return Napi::Boolean::New(env, value.get<bool>());
    case Type::number_integer:
      return Napi::Number::New(env, static_cast<double>(value.get<std::int64_t>()));
    case Type::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // Beyond int64: a string keeps every digit a double would lose.
      if (u >= (std::uint64_t{1} << 63)) return Napi::String::New(env, std::to_string(u));
      return Napi::Number::New(env, static_cast<double>(u));
    }
    case Type::number_float: {
      double d = value.get<double>();
      return std::isfinite(d) ? Napi::Value(Napi::Number::New(env, d)) : env.Null();
    }
    case Type::string: return Napi::String::New(env, value.get_ref<const std::string&>());
    case Type::array: {
      const auto& elements = value.get_ref<const JsonValue::array_t&>();
      auto array = Napi::Array::New(env, elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i)
        array.Set(static_cast<std::uint32_t>(i), json_to_js(env, elements[i]));
      return array;
    }
    case Type::object: return object_to_js(env, value.get_ref<const JsonValue::object_t&>());
  }
  return env.Null();
}

}  // namespace zorvane::bindings
