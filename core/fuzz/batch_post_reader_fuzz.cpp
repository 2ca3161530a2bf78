// The batchPost reader (nlohmann's) against simdjson's DOM parser as the judge of valid JSON:
// the same bodies are accepted, as the same values, but where the two are known to part (a
// leading byte order mark, which nlohmann skips; integers past 64 bits, which batchPost reads as
// floats; the last level of nesting). What it accepts writes back to the same value, types kept;
// what it refuses says so in a bounded message.
//
// Input: the body.
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include <simdjson.h>

#include "http/quotes.hpp"
#include "zorvane/http.hpp"

namespace {

using zorvane::JsonValue;
namespace dom = simdjson::dom;

[[noreturn]] void fail(const std::string& what, std::string_view body) {
  std::fprintf(stderr, "%s\n  body (%zu bytes): %.*s\n", what.c_str(), body.size(),
               static_cast<int>(body.size() < 400 ? body.size() : 400), body.data());
  std::abort();
}

bool same_float(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Equal values of equal types: nlohmann's own == takes 1 and 1.0 for one value.
bool identical(const JsonValue& a, const JsonValue& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonValue::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
      }
      return true;
    }
    case JsonValue::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!identical(a[i], b[i])) return false;
      }
      return true;
    }
    case JsonValue::value_t::number_float: return same_float(a.get<double>(), b.get<double>());
    default: return a == b;
  }
}

// simdjson's reading of the same body: objects by their last value of a name, as nlohmann
// keeps them.
bool same_value(dom::element d, const JsonValue& j) {
  switch (d.type()) {
    case dom::element_type::ARRAY: {
      if (!j.is_array()) return false;
      std::size_t i = 0;
      for (dom::element e : dom::array(d)) {
        if (i >= j.size() || !same_value(e, j[i])) return false;
        ++i;
      }
      return i == j.size();
    }
    case dom::element_type::OBJECT: {
      if (!j.is_object()) return false;
      std::map<std::string_view, dom::element> last;
      for (dom::key_value_pair field : dom::object(d))
        last.insert_or_assign(field.key, field.value);
      if (last.size() != j.size()) return false;
      for (const auto& [key, value] : last) {
        auto it = j.find(std::string(key));
        if (it == j.end() || !same_value(value, *it)) return false;
      }
      return true;
    }
    case dom::element_type::INT64:
      return j.is_number_integer() && !j.is_number_unsigned() &&
             j.get<std::int64_t>() == d.get_int64().value_unsafe();
    case dom::element_type::UINT64:
      return j.is_number_unsigned() && j.get<std::uint64_t>() == d.get_uint64().value_unsafe();
    case dom::element_type::DOUBLE:
      return j.is_number_float() && same_float(j.get<double>(), d.get_double().value_unsafe());
    case dom::element_type::STRING:
      return j.is_string() && j.get_ref<const std::string&>() == d.get_string().value_unsafe();
    case dom::element_type::BOOL:
      return j.is_boolean() && j.get<bool>() == d.get_bool().value_unsafe();
    case dom::element_type::NULL_VALUE: return j.is_null();
  }
  return false;
}

// Whether the body holds, outside its strings, an integer below -2^63 or past 2^64 - 1: simdjson
// refuses one, and the batchPost reader reads it as a float.
bool has_wide_integer(std::string_view body) {
  constexpr std::string_view kNumberBytes = "0123456789+-.eE";
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (in_string) {
      if (body[i] == '\\')
        ++i;
      else
        in_string = body[i] != '"';
      continue;
    }
    if (body[i] == '"') in_string = true;
    if (kNumberBytes.find(body[i]) == std::string_view::npos) continue;
    std::size_t end = i;
    while (end < body.size() && kNumberBytes.find(body[end]) != std::string_view::npos) ++end;
    std::string_view number = body.substr(i, end - i);
    i = end - 1;
    const bool negative = number.starts_with('-');
    number.remove_prefix(negative);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    std::uint64_t magnitude = 0;
    const auto [_, error] =
        std::from_chars(number.data(), number.data() + number.size(), magnitude);
    if (error != std::errc{} || (negative && magnitude > std::uint64_t{1} << 63)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string copy(body);
  const zorvane::Result<JsonValue, std::string> read = zorvane::read_json<JsonValue>(copy);
  if (copy != body) fail("the reader changed its body", body);
  if (!read && (read.error().empty() || read.error().size() > zorvane::quotes::kMaxQuote)) {
    fail("a message of " + std::to_string(read.error().size()) + " bytes", body);
  }
  if (read) {
    std::string written = zorvane::write_json(*read);
    const zorvane::Result<JsonValue, std::string> again = zorvane::read_json<JsonValue>(written);
    if (!again) fail("what it read does not read back: " + again.error(), body);
    if (!identical(*again, *read)) fail("what it read reads back as another value", body);
  }

  static dom::parser* parser = new dom::parser;
  const simdjson::padded_string padded(body);
  dom::element root;
  const simdjson::error_code error = parser->parse(padded).get(root);
  if (body.starts_with("\xef\xbb\xbf") || error == simdjson::DEPTH_ERROR ||
      (!read && read.error() == "invalid JSON: The JSON document was too deep")) {
    return 0;
  }
  if (read && error == simdjson::NUMBER_ERROR && has_wide_integer(body)) return 0;
  if (static_cast<bool>(read) != (error == simdjson::SUCCESS)) {
    fail(read ? std::string("accepted what simdjson refuses: ") + simdjson::error_message(error)
              : "refused what simdjson accepts: " + read.error(),
         body);
  }
  if (read && !same_value(root, *read)) fail("read as another value than simdjson's", body);
  return 0;
}
