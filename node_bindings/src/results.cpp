// Embedding numbers are the bulk of every result: they are written into one Float64Array in C++
// and cut into plain arrays by a JS loop (env data's split_rows), which costs about a tenth of
// one napi_set_element per number. Everything else is a handful of Node-API calls per item.
#include "results.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "env_data.hpp"
#include "errors.hpp"
#include "json_value.hpp"
#include "zorvane/split_policy.hpp"

namespace zorvane::bindings {

const char* const kSplitRowsSource = R"((function splitRows(values, lengths) {
  'use strict';
  const rows = new Array(lengths.length);
  let at = 0;
  for (let i = 0; i < lengths.length; i++) {
    const n = lengths[i];
    const row = new Array(n);
    for (let j = 0; j < n; j++) row[j] = values[at + j];
    rows[i] = row;
    at += n;
  }
  return rows;
}))";

namespace {

void check(napi_env env, napi_status status) {
  if (status != napi_ok) throw_status_error(env, status, "Failed to build the call's result");
}

// An object whose properties are defined by one Node-API call, in the order added. Callers add
// them in ascending byte order of their names.
template <std::size_t N>
class ObjectBuilder {
 public:
  explicit ObjectBuilder(Napi::Env env) : env_{env} {}

  ObjectBuilder& add(const char* name, napi_value value) {
    properties_[size_++] = {
        name, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
    return *this;
  }

  Napi::Object build() {
    napi_value object;
    check(env_, napi_create_object(env_, &object));
    check(env_, napi_define_properties(env_, object, size_, properties_.data()));
    return Napi::Object(env_, object);
  }

 private:
  Napi::Env env_;
  std::array<napi_property_descriptor, N> properties_{};
  std::size_t size_ = 0;
};

napi_value number_or_null(Napi::Env env, double value) {
  if (std::isfinite(value)) return Napi::Number::New(env, value);
  return env.Null();
}

Napi::Array seconds_list(Napi::Env env, const std::vector<std::chrono::nanoseconds>& durations) {
  auto array = Napi::Array::New(env, durations.size());
  for (std::size_t i = 0; i < durations.size(); ++i)
    array.Set(static_cast<std::uint32_t>(i),
              Napi::Number::New(env, duration_to_seconds(durations[i])));
  return array;
}

napi_value header_map(Napi::Env env, const HeaderMap& headers) {
  std::vector<napi_property_descriptor> properties;
  properties.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    napi_value key;
    napi_value text;
    check(env, napi_create_string_utf8(env, name.data(), name.size(), &key));
    check(env, napi_create_string_utf8(env, value.data(), value.size(), &text));
    properties.push_back(
        {nullptr, key, nullptr, nullptr, nullptr, text, napi_default_jsproperty, nullptr});
  }
  napi_value object;
  check(env, napi_create_object(env, &object));
  if (!properties.empty())
    check(env, napi_define_properties(env, object, properties.size(), properties.data()));
  return object;
}

Napi::Array header_maps(Napi::Env env, const std::vector<HeaderMap>& maps) {
  auto array = Napi::Array::New(env, maps.size());
  for (std::size_t i = 0; i < maps.size(); ++i)
    array.Set(static_cast<std::uint32_t>(i), Napi::Value(env, header_map(env, maps[i])));
  return array;
}

napi_value u32(Napi::Env env, std::size_t value) {
  return Napi::Number::New(env, static_cast<std::uint32_t>(value));  // the low 32 bits
}

// One plain array per item, in item order; Base64 items (never decoded) get an empty one.
Napi::Array embedding_rows(Napi::Env env, const std::vector<CoreOpenAIEmbeddingData>& items,
                           EnvData& data) {
  std::size_t total = 0;
  for (const auto& item : items)
    if (auto* floats = std::get_if<FloatVector>(&item.embedding)) total += floats->size();

  auto buffer = Napi::ArrayBuffer::New(env, total * sizeof(double));
  auto* out = static_cast<double*>(buffer.Data());
  auto lengths = Napi::Uint32Array::New(env, items.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> non_finite;  // (row, column)
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* floats = std::get_if<FloatVector>(&items[i].embedding);
    std::size_t n = floats ? floats->size() : 0;
    lengths[i] = static_cast<std::uint32_t>(n);
    for (std::size_t j = 0; j < n; ++j) {
      float f = (*floats)[j];
      if (!std::isfinite(f)) non_finite.emplace_back(i, j);
      *out++ = static_cast<double>(f);  // exact widening
    }
  }
  auto values = Napi::Float64Array::New(env, total, buffer, 0);
  auto rows = data.split_rows.Value().Call({values, lengths}).As<Napi::Array>();
  for (auto [row, column] : non_finite) rows.Get(row).As<Napi::Array>().Set(column, env.Null());
  return rows;
}

Napi::Value embeddings_to_js(Napi::Env env, CallResult<CoreOpenAIEmbeddingsResponse> result,
                             EnvData& data) {
  CoreOpenAIEmbeddingsResponse& response = result.response;
  Napi::Array rows = embedding_rows(env, response.data, data);
  auto items = Napi::Array::New(env, response.data.size());
  for (std::size_t i = 0; i < response.data.size(); ++i) {
    const auto& item = response.data[i];
    auto index = static_cast<std::uint32_t>(i);
    items.Set(index, ObjectBuilder<3>{env}
                         .add("embedding", rows.Get(index))
                         .add("index", u32(env, item.index))
                         .add("object", Napi::String::New(env, item.object))
                         .build());
  }
  Napi::Object usage =
      ObjectBuilder<2>{env}
          .add("prompt_tokens", Napi::Number::New(env, response.usage.prompt_tokens))
          .add("total_tokens", Napi::Number::New(env, response.usage.total_tokens))
          .build();
  return ObjectBuilder<7>{env}
      .add("data", items)
      .add("individual_request_times", seconds_list(env, result.timings.request_durations))
      .add("model", Napi::String::New(env, response.model))
      .add("object", Napi::String::New(env, response.object))
      .add("response_headers", header_maps(env, response.response_headers))
      .add("total_time", Napi::Number::New(env, duration_to_seconds(result.timings.total)))
      .add("usage", usage)
      .build();
}

Napi::Value rerank_to_js(Napi::Env env, CallResult<CoreRerankResponse> result) {
  CoreRerankResponse& response = result.response;
  auto items = Napi::Array::New(env, response.data.size());
  for (std::size_t i = 0; i < response.data.size(); ++i) {
    const auto& item = response.data[i];
    napi_value text = item.text ? Napi::String::New(env, *item.text) : env.Null();
    items.Set(static_cast<std::uint32_t>(i), ObjectBuilder<3>{env}
                                                 .add("index", u32(env, item.index))
                                                 .add("score", number_or_null(env, item.score))
                                                 .add("text", text)
                                                 .build());
  }
  return ObjectBuilder<5>{env}
      .add("data", items)
      .add("individual_request_times", seconds_list(env, result.timings.request_durations))
      .add("object", Napi::String::New(env, response.object))
      .add("response_headers", header_maps(env, response.response_headers))
      .add("total_time", Napi::Number::New(env, duration_to_seconds(result.timings.total)))
      .build();
}

Napi::Value classify_to_js(Napi::Env env, CallResult<CoreClassificationResponse> result) {
  CoreClassificationResponse& response = result.response;
  auto lists = Napi::Array::New(env, response.data.size());
  for (std::size_t i = 0; i < response.data.size(); ++i) {
    const auto& labels = response.data[i];
    auto list = Napi::Array::New(env, labels.size());
    for (std::size_t j = 0; j < labels.size(); ++j)
      list.Set(static_cast<std::uint32_t>(j),
               ObjectBuilder<2>{env}
                   .add("label", Napi::String::New(env, labels[j].label))
                   .add("score", number_or_null(env, labels[j].score))
                   .build());
    lists.Set(static_cast<std::uint32_t>(i), list);
  }
  return ObjectBuilder<5>{env}
      .add("data", lists)
      .add("individual_request_times", seconds_list(env, result.timings.request_durations))
      .add("object", Napi::String::New(env, response.object))
      .add("response_headers", header_maps(env, response.response_headers))
      .add("total_time", Napi::Number::New(env, duration_to_seconds(result.timings.total)))
      .build();
}

Napi::Value batch_post_to_js(Napi::Env env, BatchPostResult result) {
  std::size_t n = result.entries.size();
  auto bodies = Napi::Array::New(env, n);
  auto headers = Napi::Array::New(env, n);
  auto times = Napi::Array::New(env, n);
  for (std::size_t i = 0; i < n; ++i) {
    const BatchPostEntry& entry = result.entries[i];
    auto index = static_cast<std::uint32_t>(i);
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

Napi::Value to_js(Napi::Env env, CallValue value, EnvData& data) {
  switch (value.index()) {
    case 0:
      return embeddings_to_js(env, std::get<0>(std::move(value)), data);
    case 1:
      return rerank_to_js(env, std::get<1>(std::move(value)));
    case 2:
      return classify_to_js(env, std::get<2>(std::move(value)));
    default:
      return batch_post_to_js(env, std::get<3>(std::move(value)));
  }
}

}  // namespace zorvane::bindings
