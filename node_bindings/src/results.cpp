// Results are built on the JS thread from the core records. The items are the bulk: C++ packs
// their fields into typed arrays (texts into one string with end offsets) and a JS loop
// (builders.js) makes the plain objects and arrays, for a fraction of a few Node-API calls per
// item or one napi_set_element per number; embed and rerank items were built ahead
// (items_ahead.cpp). Property names are created in ascending byte order.
#include "results.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "env_state.hpp"
#include "errors.hpp"
#include "items_ahead.hpp"
#include "json_value.hpp"
#include "vectors.hpp"
#include "zorvane/split_policy.hpp"

namespace zorvane::bindings {
namespace {

// Turns a failed status into a throw, so the code after each call can use the handle it was given
// without testing it.
void check(napi_env env, napi_status status) {
  if (status != napi_ok) throw_status_error(env, status, "Failed to build the call's result");
}

// An object whose properties are defined by one Node-API call, in the order added. Callers add
// them in ascending byte order of their names.
template <std::size_t N>
class ObjectBuilder {
 public:
  // N must be at least the number of add calls that follow, because the array index is not
  // checked. Adding a property to a result means raising its N as well.
  explicit ObjectBuilder(Napi::Env env) : env_{env} {}

  // Keeps only the pointer to `name`, so the text must live until build has run; the callers here
  // pass literals. `value` is a plain handle and needs its handle scope still open at build.
  ObjectBuilder& add(const char* name, napi_value value) {
    // napi_default_jsproperty makes the property writable, enumerable and configurable, as an
    // ordinary assignment would. With plain napi_default it would be read-only and missing from
    // Object.keys and JSON.stringify.
    properties_[size_++] = {
        name, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
    return *this;
  }

  Napi::Object build() {
    napi_value object;
    check(env_, napi_create_object(env_, &object));
    // Passes size_ rather than N, so unfilled descriptors at the end of the array are not read.
    check(env_, napi_define_properties(env_, object, size_, properties_.data()));
    return Napi::Object(env_, object);
  }

 private:
  Napi::Env env_;
  std::array<napi_property_descriptor, N> properties_{};
  std::size_t size_ = 0;
};

// Sets its elements one by one, unlike the packed items, since the list holds one time per request
// and stays short.
Napi::Array seconds_list(Napi::Env env, const std::vector<double>& seconds) {
  auto array = Napi::Array::New(env, seconds.size());
  for (std::size_t i = 0; i < seconds.size(); ++i)
    array.Set(static_cast<std::uint32_t>(i), Napi::Number::New(env, seconds[i]));
  return array;
}

// Builds one object from the headers with a single define call, in the order in which the map
// yields them. The keys are made as JS strings of explicit length, because a descriptor's utf8name
// would have to be NUL-terminated.
napi_value header_map(Napi::Env env, const HeaderMap& headers) {
  std::vector<napi_property_descriptor> properties;
  properties.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    napi_value key;
    napi_value text;
    check(env, napi_create_string_utf8(env, name.data(), name.size(), &key));
    check(env, napi_create_string_utf8(env, value.data(), value.size(), &text));
    // The first field, utf8name, is null so that Node-API takes the property's name from `key`
    // instead.
    properties.push_back(
        {nullptr, key, nullptr, nullptr, nullptr, text, napi_default_jsproperty, nullptr});
  }
  napi_value object;
  check(env, napi_create_object(env, &object));
  // An empty vector may have a null data(), so without headers the call is skipped and the result
  // is a plain {}.
  if (!properties.empty())
    check(env, napi_define_properties(env, object, properties.size(), properties.data()));
  return object;
}

// Map i becomes element i, and an empty map still fills its place with {}, so positions keep
// matching the requests.
Napi::Array header_maps(Napi::Env env, const std::vector<HeaderMap>& maps) {
  auto array = Napi::Array::New(env, maps.size());
  for (std::size_t i = 0; i < maps.size(); ++i)
    array.Set(static_cast<std::uint32_t>(i), Napi::Value(env, header_map(env, maps[i])));
  return array;
}

// Texts as one JS string plus their UTF-16 end offsets, for the builders to slice.
struct JoinedTexts {
  // UTF-8 here, while `ends` counts UTF-16 units: the offsets fit the JS string made from this
  // text, not its bytes.
  std::string joined;
  Napi::Uint32Array ends;
};

// Calls text_at twice for each index, first to size the buffer and then to copy, so it must be
// cheap and give the same text both times. The view it returns needs to last only until the
// append.
template <class Each>
JoinedTexts join_texts(Napi::Env env, std::size_t count, Each text_at) {
  JoinedTexts out{{}, Napi::Uint32Array::New(env, count)};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) bytes += text_at(i).size();
  out.joined.reserve(bytes);
  std::size_t units = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view text = text_at(i);
    out.joined.append(text);
    // The sum runs over all texts so far. For "a", one emoji of four UTF-8 bytes and "", the
    // lengths are 1, 2 and 0, so the ends are 1, 3 and 3 while `joined` holds 5 bytes. An empty
    // text repeats the end before it.
    units += utf16_length(text);
    // Writes straight into the typed array's memory, with no Node-API call per text.
    out.ends[i] = static_cast<std::uint32_t>(units);
  }
  return out;
}

// The call's items went ahead, one array of them per batch: one request time per batch.
template <class Response>
Napi::Array items_of(Napi::Env env, const Response& response, EnvData& data, Napi::Value batches) {
  // The count of request times serves as the number of batches to join, so it has to match the
  // batches the call was split into.
  return join_items_sent_ahead(env, batches, response.individual_request_times.size(), data);
}

Napi::Value embeddings_to_js(Napi::Env env, const CoreOpenAIEmbeddingsResponse& response,
                             EnvData& data, Napi::Value batches) {
  Napi::Array items = items_of(env, response, data, batches);
  Napi::Object usage =
      ObjectBuilder<2>{env}
          .add("prompt_tokens", Napi::Number::New(env, response.usage.prompt_tokens))
          .add("total_tokens", Napi::Number::New(env, response.usage.total_tokens))
          .build();
  return ObjectBuilder<7>{env}
      .add("data", items)
      .add("individual_request_times", seconds_list(env, response.individual_request_times))
      .add("model", Napi::String::New(env, response.model))
      .add("object", Napi::String::New(env, response.object))
      .add("response_headers", header_maps(env, response.response_headers))
      .add("total_time", Napi::Number::New(env, response.total_time))
      .add("usage", usage)
      .build();
}

// The shape rerank and classify answers share.
template <class Response>
Napi::Object list_response(Napi::Env env, Napi::Array items, const Response& response) {
  // Works for any Response that has these four fields; only the items differ, and the caller has
  // already built them.
  return ObjectBuilder<5>{env}
      .add("data", items)
      .add("individual_request_times", seconds_list(env, response.individual_request_times))
      .add("object", Napi::String::New(env, response.object))
      .add("response_headers", header_maps(env, response.response_headers))
      .add("total_time", Napi::Number::New(env, response.total_time))
      .build();
}

Napi::Value rerank_to_js(Napi::Env env, const CoreRerankResponse& response, EnvData& data,
                         Napi::Value batches) {
  return list_response(env, items_of(env, response, data, batches), response);
}

// Flattens the lists of labels into parallel columns and lets the JS builder cut them up again by
// `counts`. Lists of 2, 0 and 1 labels give counts [2, 0, 1] and three entries each in scores and
// label ends; the zero keeps the empty list in its place.
Napi::Value classify_to_js(Napi::Env env, const CoreClassificationResponse& response,
                           EnvData& data) {
  const std::size_t lists = response.data.size();
  std::vector<const CoreClassificationResult*> flat;
  auto counts = Napi::Uint32Array::New(env, lists);
  for (std::size_t i = 0; i < lists; ++i) {
    counts[i] = static_cast<std::uint32_t>(response.data[i].size());
    // Pointers into `response`, not copies: they hold because `response` is const and outlives
    // `flat`.
    for (const auto& label : response.data[i]) flat.push_back(&label);
  }
  auto scores = Napi::Float64Array::New(env, flat.size());
  for (std::size_t k = 0; k < flat.size(); ++k) scores[k] = flat[k]->score;
  JoinedTexts labels = join_texts(
      env, flat.size(), [&](std::size_t k) -> std::string_view { return flat[k]->label; });
  // The arguments go by position, so their order here and in the JS function must change together.
  // The scores and the label ends share one index, that of `flat`.
  Napi::Array items =
      data.classify_lists.Value()
          .Call({counts, Napi::String::New(env, labels.joined), labels.ends, scores})
          .As<Napi::Array>();
  return list_response(env, items, response);
}

// Gives one row per endpoint, in the order of `figures`. The counts pass through double, the only
// form of a JS number, which is exact for integers up to 2^53.
Napi::Array endpoint_figures(Napi::Env env, const std::vector<EndpointFigures>& figures) {
  auto rows = Napi::Array::New(env, figures.size());
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const EndpointFigures& f = figures[i];
    rows.Set(static_cast<std::uint32_t>(i),
             ObjectBuilder<4>{env}
                 .add("url", Napi::String::New(env, f.url))
                 .add("requests", Napi::Number::New(env, static_cast<double>(f.requests)))
                 .add("failures", Napi::Number::New(env, static_cast<double>(f.failures)))
                 .add("ejected_s", Napi::Number::New(env, f.ejected_s))
                 .build());
  }
  return rows;
}

Napi::Value vectors_to_js(Napi::Env env, VectorsResult result, Napi::Value out) {
  // Read before the matrix is handed to vector_views, so the figure does not depend on the state
  // in which that call leaves it.
  const double dimensions = static_cast<double>(result.matrix.dimensions);
  // Yields both the `matrix` and the `vectors` property of the result from the one matrix, with
  // `out` passed along.
  VectorViews views = vector_views(env, result.matrix, out);
  Napi::Object usage = ObjectBuilder<2>{env}
                           .add("prompt_tokens", Napi::Number::New(env, result.usage.prompt_tokens))
                           .add("total_tokens", Napi::Number::New(env, result.usage.total_tokens))
                           .build();
  const ConcurrencyHistory& limit = result.concurrency;
  Napi::Object concurrency =
      ObjectBuilder<4>{env}
          .add("backoffs", Napi::Number::New(env, static_cast<double>(limit.backoffs)))
          .add("final", Napi::Number::New(env, static_cast<double>(limit.final)))
          .add("max", Napi::Number::New(env, static_cast<double>(limit.max)))
          .add("min", Napi::Number::New(env, static_cast<double>(limit.min)))
          .build();
  return ObjectBuilder<11>{env}
      .add("concurrency", concurrency)
      .add("dimensions", Napi::Number::New(env, dimensions))
      .add("endpoints", endpoint_figures(env, result.endpoints))
      .add("individual_request_times", seconds_list(env, result.individual_request_times))
      .add("matrix", views.matrix)
      .add("model", Napi::String::New(env, result.model))
      .add("response_headers", header_maps(env, result.response_headers))
      .add("total_time", Napi::Number::New(env, result.total_time))
      .add("usage", usage)
      .add("vectors", views.vectors)
      .add("waited_s", Napi::Number::New(env, result.waited_s))
      .build();
}

// Fills three arrays side by side: entry i gives element i of the bodies, the headers and the
// times, so a caller can match them by index.
Napi::Value batch_post_to_js(Napi::Env env, BatchPostResult result) {
  std::size_t n = result.entries.size();
  auto bodies = Napi::Array::New(env, n);
  auto headers = Napi::Array::New(env, n);
  auto times = Napi::Array::New(env, n);
  for (std::size_t i = 0; i < n; ++i) {
    const BatchPostEntry& entry = result.entries[i];
    auto index = static_cast<std::uint32_t>(i);
    // Integers of 2^63 and above in an answer arrive in JS as decimal strings, as json_to_js lays
    // down.
    bodies.Set(index, json_to_js(env, entry.answer));
    headers.Set(index, Napi::Value(env, header_map(env, entry.headers)));
    times.Set(index, Napi::Number::New(env, duration_to_seconds(entry.duration)));
  }
  return ObjectBuilder<4>{env}
      .add("data", bodies)
      .add("individual_request_times", times)
      .add("response_headers", headers)
      .add("total_time", Napi::Number::New(env, duration_to_seconds(result.total)))
      .build();
}

}  // namespace

// The case numbers are the positions of the alternatives in CallValue, so reordering that variant
// means reordering these cases. The first three converters borrow the value, which lives in this
// frame until they return; the last two take theirs by value and get it moved in, which spares a
// copy.
Napi::Value to_js(Napi::Env env, CallValue value, EnvData& data, Napi::Value batches) {
  switch (value.index()) {
    case 0: return embeddings_to_js(env, std::get<0>(value), data, batches);
    case 1: return rerank_to_js(env, std::get<1>(value), data, batches);
    case 2: return classify_to_js(env, std::get<2>(value), data);
    case 3: return batch_post_to_js(env, std::get<3>(std::move(value)));
    // For this kind of call `batches` carries the caller's `out` instead of items. A further
    // alternative added to CallValue without its own case would land here, and std::get<4> would
    // throw std::bad_variant_access.
    default: return vectors_to_js(env, std::get<4>(std::move(value)), batches);
  }
}

}  // namespace zorvane::bindings
