// Strict readers of the three answer bodies, on simdjson's DOM parser: it validates the whole
// document, skipped values and trailing text included, which the on-demand front end does not.
// A failure is described by the path to the offending value; building it costs nothing on success.
#include "zorvane/http.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include <simdjson.h>

#include "quotes.hpp"
#include "zorvane/detail/pool.hpp"

namespace zorvane {
namespace {

namespace dom = simdjson::dom;

// Filled only on the failure path: the innermost reason first, then each enclosing key or
// index as the readers unwind.
class Failure {
 public:
  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  bool fail_expected(std::string_view expected, dom::element found) {
    return fail("expected " + std::string(expected) + ", found " + describe(found));
  }
  bool at_key(std::string_view key) {
    path_.push_back("." + quotes::clip_quote(key));
    return false;
  }
  bool at_index(std::size_t index) {
    path_.push_back("[" + std::to_string(index) + "]");
    return false;
  }
  std::string message() && {
    std::string where = "$";
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) where += *it;
    return reason_ + " at " + where;
  }

 private:
  static std::string describe(dom::element value) {
    switch (value.type()) {
      case dom::element_type::ARRAY: return "an array";
      case dom::element_type::OBJECT: return "an object";
      case dom::element_type::INT64:
        return "the integer " + std::to_string(value.get_int64().value_unsafe());
      case dom::element_type::UINT64:
        return "the integer " + std::to_string(value.get_uint64().value_unsafe());
      case dom::element_type::DOUBLE: {
        char text[32];
        auto end = std::to_chars(text, text + sizeof text, value.get_double().value_unsafe()).ptr;
        std::string number(text, end);
        // Say "1.0", not "1": integral floats are refused where integers are wanted.
        if (number.find_first_of(".e") == std::string::npos) number += ".0";
        return "the number " + number;
      }
      case dom::element_type::STRING: return "a string";
      case dom::element_type::BOOL: return "a boolean";
      case dom::element_type::NULL_VALUE: return "null";
    }
    return "an unknown value";
  }

  std::string reason_;
  std::vector<std::string> path_;
};

bool read_string(dom::element value, std::string& out, Failure& failure) {
  std::string_view text;
  if (value.get_string().get(text)) return failure.fail_expected("a string", value);
  out.assign(text);
  return true;
}

bool read_double(dom::element value, double& out, Failure& failure) {
  if (value.get_double().get(out)) return failure.fail_expected("a number", value);
  return true;
}

// Integers only: 1.0 is a fractional number on the wire and is refused like 1.5.
bool read_unsigned(dom::element value, std::uint64_t max, std::uint64_t& out, Failure& failure) {
  bool fits = false;
  if (value.type() == dom::element_type::UINT64) {
    out = value.get_uint64().value_unsafe();
    fits = out <= max;
  } else if (value.type() == dom::element_type::INT64) {
    std::int64_t signed_value = value.get_int64().value_unsafe();
    out = static_cast<std::uint64_t>(signed_value);
    fits = signed_value >= 0 && out <= max;
  }
  if (fits) return true;
  return failure.fail_expected("an integer in [0, " + std::to_string(max) + "]", value);
}

bool read_u32(dom::element value, std::uint32_t& out, Failure& failure) {
  std::uint64_t wide = 0;
  if (!read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), wide, failure)) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool read_index(dom::element value, std::size_t& out, Failure& failure) {
  std::uint64_t wide = 0;
  if (!read_unsigned(value, std::numeric_limits<std::size_t>::max(), wide, failure)) return false;
  out = static_cast<std::size_t>(wide);
  return true;
}

bool get_array(dom::element value, dom::array& out, Failure& failure) {
  if (value.get_array().get(out)) return failure.fail_expected("an array", value);
  return true;
}

// Calls read_item(element, T&, Failure&) for each element, appending to `out`.
template <class T, class ReadItem>
bool read_list(dom::element value, std::vector<T>& out, Failure& failure, ReadItem read_item) {
  dom::array items;
  if (!get_array(value, items, failure)) return false;
  out.reserve(out.size() + items.size());
  std::size_t index = 0;
  for (dom::element item : items) {
    if (!read_item(item, out.emplace_back(), failure)) return failure.at_index(index);
    ++index;
  }
  return true;
}

// A record's named keys, in any order, each at most once; `required` has one bit per name.
// read_field(i, element) reads the value of names[i]; keys outside `names` are skipped.
template <std::size_t N, class ReadField>
bool read_record(dom::element value, const std::array<std::string_view, N>& names,
                 std::uint32_t required, Failure& failure, ReadField read_field) {
  static_assert(N <= 32);
  dom::object fields;
  if (value.get_object().get(fields)) return failure.fail_expected("an object", value);
  std::uint32_t seen = 0;
  for (dom::key_value_pair field : fields) {
    std::size_t i = 0;
    while (i < N && names[i] != field.key) ++i;
    if (i == N) continue;
    const std::uint32_t bit = std::uint32_t{1} << i;
    if (seen & bit) return failure.fail("duplicate field `" + std::string(names[i]) + "`");
    seen |= bit;
    if (!read_field(i, field.value)) return failure.at_key(names[i]);
  }
  if (std::uint32_t missing = required & ~seen) {
    std::size_t i = 0;
    while (!(missing & (std::uint32_t{1} << i))) ++i;
    return failure.fail("missing field `" + std::string(names[i]) + "`");
  }
  return true;
}

bool read_embedding(dom::element value, CoreEmbeddingVariant& out, Failure& failure) {
  std::string_view text;
  if (!value.get_string().get(text)) {
    out = Base64Embedding{std::string(text)};
    return true;
  }
  dom::array numbers;
  if (value.get_array().get(numbers)) {
    return failure.fail_expected("a string or an array of numbers", value);
  }
  FloatVector& floats = out.emplace<FloatVector>();
  floats.reserve(numbers.size());
  std::size_t index = 0;
  for (dom::element number : numbers) {
    double wide = 0;
    if (number.get_double().get(wide)) {
      failure.fail_expected("a number", number);
      return failure.at_index(index);
    }
    floats.push_back(static_cast<float>(wide));  // round to nearest; beyond the range: inf
    ++index;
  }
  return true;
}

bool read_embedding_data(dom::element value, CoreOpenAIEmbeddingData& out, Failure& failure) {
  static constexpr std::array<std::string_view, 3> kNames{"object", "embedding", "index"};
  return read_record(value, kNames, 0b111, failure, [&](std::size_t field, dom::element v) {
    switch (field) {
      case 0: return read_string(v, out.object, failure);
      case 1: return read_embedding(v, out.embedding, failure);
      default: return read_index(v, out.index, failure);
    }
  });
}

bool read_usage(dom::element value, CoreOpenAIUsage& out, Failure& failure) {
  static constexpr std::array<std::string_view, 2> kNames{"prompt_tokens", "total_tokens"};
  return read_record(value, kNames, 0b11, failure, [&](std::size_t field, dom::element v) {
    return read_u32(v, field == 0 ? out.prompt_tokens : out.total_tokens, failure);
  });
}

// Repeated header names keep the last value, as a map being filled naturally does.
bool read_header_map(dom::element value, HeaderMap& out, Failure& failure) {
  dom::object headers;
  if (value.get_object().get(headers)) return failure.fail_expected("an object", value);
  for (dom::key_value_pair header : headers) {
    std::string_view text;
    if (header.value.get_string().get(text)) {
      failure.fail_expected("a string", header.value);
      return failure.at_key(header.key);
    }
    out.insert_or_assign(std::string(header.key), std::string(text));
  }
  return true;
}

bool read_embeddings_response(dom::element value, CoreOpenAIEmbeddingsResponse& out,
                              Failure& failure) {
  static constexpr std::array<std::string_view, 7> kNames{
      "object",          "data", "model", "usage", "total_time", "individual_request_times",
      "response_headers"};
  return read_record(value, kNames, 0b1111, failure, [&](std::size_t field, dom::element v) {
    switch (field) {
      case 0: return read_string(v, out.object, failure);
      case 1: return read_list(v, out.data, failure, read_embedding_data);
      case 2: return read_string(v, out.model, failure);
      case 3: return read_usage(v, out.usage, failure);
      case 4: return read_double(v, out.total_time, failure);
      case 5: return read_list(v, out.individual_request_times, failure, read_double);
      default: return read_list(v, out.response_headers, failure, read_header_map);
    }
  });
}

bool read_rerank_result(dom::element value, CoreRerankResult& out, Failure& failure) {
  static constexpr std::array<std::string_view, 3> kNames{"index", "score", "text"};
  return read_record(value, kNames, 0b011, failure, [&](std::size_t field, dom::element v) {
    switch (field) {
      case 0: return read_index(v, out.index, failure);
      case 1: return read_double(v, out.score, failure);
      default:
        if (v.is_null()) return true;
        return read_string(v, out.text.emplace(), failure);
    }
  });
}

bool read_classification_result(dom::element value, CoreClassificationResult& out,
                                Failure& failure) {
  static constexpr std::array<std::string_view, 2> kNames{"label", "score"};
  return read_record(value, kNames, 0b11, failure, [&](std::size_t field, dom::element v) {
    return field == 0 ? read_string(v, out.label, failure) : read_double(v, out.score, failure);
  });
}

bool read_classification_entry(dom::element value, std::vector<CoreClassificationResult>& out,
                               Failure& failure) {
  return read_list(value, out, failure, read_classification_result);
}

// Bodies above this size get a parser of their own, so that no parser keeps the buffers of the
// largest answer forever.
constexpr std::size_t kCachedParserLimit = 16 << 20;

// A parser keeps the buffers of the largest body it has read, and touches a few bytes of them per
// byte of JSON. One per thread would keep that on every shard that ever decoded an answer; a
// shared stack keeps it once per decode running at the same time, and hands out the parser used
// last, whose pages are warm.
using ParserPool = detail::Pool<std::unique_ptr<dom::parser>>;

// Never destroyed: decodes may still run on the runtime's threads while the process exits.
ParserPool& parser_pool() {
  static ParserPool* pool = new ParserPool{{}};
  return *pool;
}

std::unique_ptr<dom::parser> pooled_parser() {
  if (std::optional<std::unique_ptr<dom::parser>> parser = parser_pool().take()) {
    return std::move(*parser);
  }
  return std::make_unique<dom::parser>();
}

class PooledParser {
 public:
  explicit PooledParser(std::size_t bytes)
      : parser_{bytes <= kCachedParserLimit ? pooled_parser() : std::make_unique<dom::parser>()},
        pooled_{bytes <= kCachedParserLimit} {}
  PooledParser(const PooledParser&) = delete;
  PooledParser& operator=(const PooledParser&) = delete;
  ~PooledParser() {
    if (pooled_) parser_pool().give(std::move(parser_));
  }
  dom::parser& get() { return *parser_; }

 private:
  std::unique_ptr<dom::parser> parser_;
  bool pooled_;
};

template <class T, class Decode>
Result<T, std::string> parse_and_decode(std::string& body, Decode decode) {
  // The HTTP clients leave spare capacity already; this only guards other callers.
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  }
  PooledParser pooled{body.size()};
  dom::parser& parser = pooled.get();
  dom::element root;
  simdjson::padded_string_view padded(body.data(), body.size(), body.capacity());
  if (auto error = parser.parse(padded).get(root)) {
    return "invalid JSON: " + std::string(simdjson::error_message(error));
  }
  T out;
  Failure failure;
  if (!decode(root, out, failure)) return std::move(failure).message();
  return out;
}

}  // namespace

Result<CoreOpenAIEmbeddingsResponse, std::string> WireReader<CoreOpenAIEmbeddingsResponse>::read(
    std::string& body) {
  return parse_and_decode<CoreOpenAIEmbeddingsResponse>(body, read_embeddings_response);
}

Result<RerankAnswer, std::string> WireReader<RerankAnswer>::read(std::string& body) {
  return parse_and_decode<RerankAnswer>(body,
                                        [](dom::element root, RerankAnswer& out, Failure& failure) {
                                          return read_list(root, out, failure, read_rerank_result);
                                        });
}

Result<ClassifyAnswer, std::string> WireReader<ClassifyAnswer>::read(std::string& body) {
  return parse_and_decode<ClassifyAnswer>(
      body, [](dom::element root, ClassifyAnswer& out, Failure& failure) {
        return read_list(root, out, failure, read_classification_entry);
      });
}

}  // namespace zorvane
