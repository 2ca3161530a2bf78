// The generic JSON value of batch POST answers, read strictly. Integers that fit int64 are
// stored signed, so that downstream the type says "integer" whatever the sign; only larger
// ones stay unsigned, and anything beyond 64 bits is a float.
#include "zorvane/http.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace zorvane {
namespace {

// Iterative: answers may nest deeper than the stack would allow recursion to.
void sign_small_unsigned(JsonValue& root) {
  std::vector<JsonValue*> pending{&root};
  while (!pending.empty()) {
    JsonValue& value = *pending.back();
    pending.pop_back();
    switch (value.type()) {
      case JsonValue::value_t::number_unsigned: {
        auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          value = static_cast<std::int64_t>(number);
        }
        break;
      }
      case JsonValue::value_t::object:
      case JsonValue::value_t::array:
        for (JsonValue& child : value) {
          if (child.is_structured() || child.is_number_unsigned()) pending.push_back(&child);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

Result<JsonValue, std::string> WireReader<JsonValue>::read(std::string& body) {
  JsonValue value;
  try {
    value = JsonValue::parse(body);  // strict: trailing text and invalid UTF-8 are errors
  } catch (const JsonValue::exception& error) {
    return std::string(error.what());
  }
  sign_small_unsigned(value);
  return value;
}

}  // namespace zorvane
