// The generic JSON value of batch POST answers, read strictly. Integers that fit int64 are
// stored signed, so that downstream the type says "integer" whatever the sign; only larger
// ones stay unsigned, and anything beyond 64 bits is a float.
#include "zorvane/http.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "quotes.hpp"

namespace zorvane {
namespace {

// As deep as the other answers may nest (simdjson's limit): what is built from the value later
// (its JS copy) recurses once per level.
constexpr std::size_t kMaxDepth = 1024;
constexpr const char* kTooDeep = "invalid JSON: The JSON document was too deep";

// nlohmann's own DOM builder, stopped at the first level past kMaxDepth.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<JsonValue> {
 public:
  explicit DepthLimitedBuilder(JsonValue& root) : json_sax_dom_parser{root, true} {}

  bool start_object(std::size_t size) {
    return deeper() && json_sax_dom_parser::start_object(size);
  }
  bool start_array(std::size_t size) { return deeper() && json_sax_dom_parser::start_array(size); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

  bool too_deep() const noexcept { return depth_ > kMaxDepth; }

 private:
  bool deeper() noexcept { return ++depth_ <= kMaxDepth; }
  std::size_t depth_ = 0;
};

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
      default: break;
    }
  }
}

}  // namespace

Result<JsonValue, std::string> WireReader<JsonValue>::read(std::string& body) {
  // nlohmann's reader takes a NUL outside a string for the end of the input, and would accept
  // the value before it whatever followed.
  const std::size_t nul = body.find('\0');
  auto at_nul = [&] { return "invalid JSON: a NUL byte at byte " + std::to_string(nul); };
  JsonValue value;
  try {
    // Strict: trailing text and invalid UTF-8 are errors.
    DepthLimitedBuilder builder{value};
    if (!JsonValue::sax_parse(body, &builder, JsonValue::input_format_t::json, true))
      return std::string{builder.too_deep() ? kTooDeep : "invalid JSON"};
  } catch (const JsonValue::parse_error& error) {
    // Its `byte` counts from 1.
    if (nul != std::string::npos && error.byte == nul + 1) return at_nul();
    return quotes::clip_quote(error.what());
  } catch (const JsonValue::exception& error) {
    return quotes::clip_quote(error.what());
  }
  if (nul != std::string::npos) return at_nul();
  sign_small_unsigned(value);
  return value;
}

}  // namespace zorvane
