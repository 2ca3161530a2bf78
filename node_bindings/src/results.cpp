// Results are built on the JS thread from the core records. The items are the bulk: C++ packs
// their fields into typed arrays (texts into one string with end offsets; embedding rows and
// rerank results on the runtime thread, sent ahead batch by batch) and a JS loop makes the plain
// objects and arrays, for a fraction of a few Node-API calls per item or one napi_set_element per
// number. Property names are created in ascending byte order.
#include "results.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "env_data.hpp"
#include "errors.hpp"
#include "json_value.hpp"
#include "vectors.hpp"
#include "zorvane/split_policy.hpp"

namespace zorvane::bindings {

const char* const kBuildersSource = R"((function () {
  'use strict';
  const finite = (x) => (x - x === 0 ? x : null);
  // Puts the items of each batch in `packed` at its place in `rows`. values: Float32Array of
  // every row (read widened exactly); lengths: Uint32Array; nulls: [row, column, ...] of the
  // non-finite values; names and nameIds: the distinct `object` texts and one id per item.
  function embeddingItems(rows, batchIndices, batchCounts, values, lengths, indices, names, nameIds, nulls) {
    const n = lengths.length;
    const embeddings = new Array(n);
    let at = 0;
    for (let i = 0; i < n; i++) {
      const len = lengths[i];
      const row = new Array(len);
      for (let j = 0; j < len; j++) row[j] = values[at + j];
      embeddings[i] = row;
      at += len;
    }
    for (let k = 0; k < nulls.length; k += 2) embeddings[nulls[k]][nulls[k + 1]] = null;
    let i = 0;
    for (let b = 0; b < batchIndices.length; b++) {
      const count = batchCounts[b];
      const items = new Array(count);
      for (let k = 0; k < count; k++, i++) {
        items[k] = { embedding: embeddings[i], index: indices[i], object: names[nameIds[i]] };
      }
      rows[batchIndices[b]] = items;
    }
  }
  // Rerank results, as embeddingItems puts embeddings. texts: every present text joined; ends:
  // UTF-16 end offset of each; present: 0 or 1.
  function rerankBatches(rows, batchIndices, batchCounts, indices, scores, texts, ends, present) {
    let i = 0;
    let start = 0;
    for (let b = 0; b < batchIndices.length; b++) {
      const count = batchCounts[b];
      const items = new Array(count);
      for (let k = 0; k < count; k++, i++) {
        const end = ends[i];
        items[k] = { index: indices[i], score: finite(scores[i]), text: present[i] ? texts.slice(start, end) : null };
        start = end;
      }
      rows[batchIndices[b]] = items;
    }
  }
  // batches: the items of each batch, built as its answer arrived; one array in batch order.
  // A batch whose items never came (out of memory on the way) fails the call rather than vanish.
  function joinBatches(batches, n) {
    if (batches.length !== n) throw new Error('Failed to build the call\'s result');
    let total = 0;
    for (let b = 0; b < n; b++) {
      if (!Array.isArray(batches[b])) throw new Error('Failed to build the call\'s result');
      total += batches[b].length;
    }
    const data = new Array(total);
    let at = 0;
    for (let b = 0; b < n; b++) {
      const items = batches[b];
      for (let i = 0; i < items.length; i++) data[at++] = items[i];
    }
    return data;
  }
  // counts: labels per input; labels and ends as texts above; scores: one per label.
  function classifyLists(counts, labels, ends, scores) {
    const lists = new Array(counts.length);
    let k = 0;
    let start = 0;
    for (let i = 0; i < counts.length; i++) {
      const m = counts[i];
      const list = new Array(m);
      for (let j = 0; j < m; j++, k++) {
        const end = ends[k];
        list[j] = { label: labels.slice(start, end), score: finite(scores[k]) };
        start = end;
      }
      lists[i] = list;
    }
    return lists;
  }
  // Whether a text list may be read as the call goes: every element a string.
  function allStrings(list) {
    for (let i = 0; i < list.length; i++) if (typeof list[i] !== 'string') return false;
    return true;
  }
  return { embeddingItems, rerankBatches, joinBatches, classifyLists, allStrings };
})())";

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

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // a code point starts here
    if (c >= 0xF0) ++units;           // outside the BMP: a surrogate pair
  }
  return units;
}

// Texts as one JS string plus their UTF-16 end offsets, for the builders to slice.
struct JoinedTexts {
  std::string joined;
  Napi::Uint32Array ends;
};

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
    units += utf16_length(text);
    out.ends[i] = static_cast<std::uint32_t>(units);
  }
  return out;
}

template <class TypedArray, class T>
TypedArray typed_copy(Napi::Env env, const std::vector<T>& values) {
  auto array = TypedArray::New(env, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) array[i] = values[i];
  return array;
}

// The packed numbers as a Float32Array over their own buffer: no copy. The caller detaches it
// once the items are built, which frees the buffer without waiting for a GC to find the view.
// Where external buffers are not allowed, a copy.
Napi::Float32Array float_view(Napi::Env env, std::unique_ptr<std::vector<float>> values) {
  const std::size_t n = values ? values->size() : 0;
  if (n > 0) {
    napi_value buffer;
    std::vector<float>* raw = values.get();
    napi_status status = napi_create_external_arraybuffer(
        env, raw->data(), n * sizeof(float),
        [](napi_env, void*, void* hint) { delete static_cast<std::vector<float>*>(hint); }, raw,
        &buffer);
    if (status == napi_ok) {
      values.release();
      return Napi::Float32Array::New(env, n, Napi::ArrayBuffer(env, buffer), 0);
    }
  }
  auto copy = Napi::Float32Array::New(env, n);
  for (std::size_t i = 0; i < n; ++i) copy[i] = (*values)[i];
  return copy;
}

// Room for `more` elements; gathering many batches into one trip must not copy all the earlier
// ones at every batch.
template <class T>
void grow_for(std::vector<T>& v, std::size_t more) {
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

}  // namespace

void pack_batch(std::size_t batch_index, std::vector<CoreOpenAIEmbeddingData>& items,
                PackedRows& packed) {
  const std::size_t first = packed.lengths.size();
  const std::size_t n = items.size();
  std::size_t total = 0;
  for (const auto& item : items)
    if (auto* floats = std::get_if<FloatVector>(&item.embedding)) total += floats->size();
  if (!packed.values) packed.values = std::make_unique<std::vector<float>>();
  grow_for(*packed.values, total);
  grow_for(packed.lengths, n);
  grow_for(packed.indices, n);
  grow_for(packed.name_ids, n);
  for (std::size_t i = 0; i < n; ++i) {
    CoreOpenAIEmbeddingData& item = items[i];
    std::size_t len = 0;
    if (auto* floats = std::get_if<FloatVector>(&item.embedding)) {
      len = floats->size();
      for (std::size_t j = 0; j < len; ++j) {
        if (!std::isfinite((*floats)[j])) {
          packed.nulls.push_back(static_cast<std::uint32_t>(first + i));
          packed.nulls.push_back(static_cast<std::uint32_t>(j));
        }
      }
      packed.values->insert(packed.values->end(), floats->begin(), floats->end());
      FloatVector{}.swap(*floats);  // freed now, not when the whole response goes
    }
    packed.lengths.push_back(static_cast<std::uint32_t>(len));
    packed.indices.push_back(static_cast<double>(static_cast<std::uint32_t>(item.index)));
    std::size_t id = 0;
    while (id < packed.names.size() && packed.names[id] != item.object) ++id;
    if (id == packed.names.size()) packed.names.push_back(std::move(item.object));
    packed.name_ids.push_back(static_cast<std::uint32_t>(id));
  }
  packed.batch_indices.push_back(static_cast<std::uint32_t>(batch_index));
  packed.batch_counts.push_back(static_cast<std::uint32_t>(n));
}

void place_batch_items(Napi::Env env, Napi::Array rows, PackedRows packed, EnvData& data) {
  auto names = Napi::Array::New(env, packed.names.size());
  for (std::size_t i = 0; i < packed.names.size(); ++i)
    names.Set(static_cast<std::uint32_t>(i), Napi::String::New(env, packed.names[i]));
  Napi::Float32Array values = float_view(env, std::move(packed.values));
  data.embedding_items.Value().Call(
      {rows, typed_copy<Napi::Uint32Array>(env, packed.batch_indices),
       typed_copy<Napi::Uint32Array>(env, packed.batch_counts), values,
       typed_copy<Napi::Uint32Array>(env, packed.lengths),
       typed_copy<Napi::Float64Array>(env, packed.indices), names,
       typed_copy<Napi::Uint32Array>(env, packed.name_ids),
       typed_copy<Napi::Uint32Array>(env, packed.nulls)});
  // The builders keep no reference to the numbers.
  napi_detach_arraybuffer(env, values.ArrayBuffer());
}

void pack_batch(std::size_t batch_index, RerankAnswer& items, PackedRerank& packed) {
  const std::size_t n = items.size();
  grow_for(packed.indices, n);
  grow_for(packed.scores, n);
  grow_for(packed.ends, n);
  grow_for(packed.present, n);
  std::size_t units = packed.ends.empty() ? 0 : packed.ends.back();
  for (CoreRerankResult& item : items) {
    packed.indices.push_back(static_cast<double>(static_cast<std::uint32_t>(item.index)));
    packed.scores.push_back(item.score);
    packed.present.push_back(item.text ? 1 : 0);
    if (item.text) {
      packed.texts.append(*item.text);
      units += utf16_length(*item.text);
      std::string{}.swap(*item.text);
    }
    packed.ends.push_back(static_cast<std::uint32_t>(units));
  }
  packed.batch_indices.push_back(static_cast<std::uint32_t>(batch_index));
  packed.batch_counts.push_back(static_cast<std::uint32_t>(n));
}

void place_batch_items(Napi::Env env, Napi::Array rows, PackedRerank packed, EnvData& data) {
  data.rerank_batches.Value().Call(
      {rows, typed_copy<Napi::Uint32Array>(env, packed.batch_indices),
       typed_copy<Napi::Uint32Array>(env, packed.batch_counts),
       typed_copy<Napi::Float64Array>(env, packed.indices),
       typed_copy<Napi::Float64Array>(env, packed.scores), Napi::String::New(env, packed.texts),
       typed_copy<Napi::Uint32Array>(env, packed.ends),
       typed_copy<Napi::Uint8Array>(env, packed.present)});
}

namespace {

// The items of every batch, sent ahead into `rows`, as one array in batch order.
Napi::Array items_sent_ahead(Napi::Env env, Napi::Value rows, const CallTimings& timings,
                             EnvData& data) {
  if (rows.IsEmpty() || !rows.IsArray())
    throw Napi::Error::New(env, "Failed to build the call's result");
  const std::size_t batches = timings.request_durations.size();  // one time per batch
  return data.join_batches.Value()
      .Call({rows, Napi::Number::New(env, static_cast<double>(batches))})
      .As<Napi::Array>();
}

Napi::Value embeddings_to_js(Napi::Env env, CallResult<CoreOpenAIEmbeddingsResponse> result,
                             EnvData& data, Napi::Value rows) {
  const CoreOpenAIEmbeddingsResponse& response = result.response;
  Napi::Array items = items_sent_ahead(env, rows, result.timings, data);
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

// The shape rerank and classify answers share.
template <class Response>
Napi::Object list_response(Napi::Env env, Napi::Array items, const Response& response,
                           const CallTimings& timings) {
  return ObjectBuilder<5>{env}
      .add("data", items)
      .add("individual_request_times", seconds_list(env, timings.request_durations))
      .add("object", Napi::String::New(env, response.object))
      .add("response_headers", header_maps(env, response.response_headers))
      .add("total_time", Napi::Number::New(env, duration_to_seconds(timings.total)))
      .build();
}

Napi::Value rerank_to_js(Napi::Env env, CallResult<CoreRerankResponse> result, EnvData& data,
                         Napi::Value rows) {
  Napi::Array items = items_sent_ahead(env, rows, result.timings, data);
  return list_response(env, items, result.response, result.timings);
}

Napi::Value classify_to_js(Napi::Env env, CallResult<CoreClassificationResponse> result,
                           EnvData& data) {
  CoreClassificationResponse& response = result.response;
  const std::size_t lists = response.data.size();
  std::vector<const CoreClassificationResult*> flat;
  auto counts = Napi::Uint32Array::New(env, lists);
  for (std::size_t i = 0; i < lists; ++i) {
    counts[i] = static_cast<std::uint32_t>(response.data[i].size());
    for (const auto& label : response.data[i]) flat.push_back(&label);
  }
  auto scores = Napi::Float64Array::New(env, flat.size());
  for (std::size_t k = 0; k < flat.size(); ++k) scores[k] = flat[k]->score;
  JoinedTexts labels = join_texts(env, flat.size(),
                                  [&](std::size_t k) -> std::string_view { return flat[k]->label; });
  Napi::Array items = data.classify_lists.Value()
                          .Call({counts, Napi::String::New(env, labels.joined), labels.ends, scores})
                          .As<Napi::Array>();
  return list_response(env, items, response, result.timings);
}

Napi::Value vectors_to_js(Napi::Env env, VectorsResult result) {
  const double dimensions = static_cast<double>(result.matrix.dimensions);
  VectorViews views = vector_views(env, result.matrix);
  Napi::Object usage =
      ObjectBuilder<2>{env}
          .add("prompt_tokens", Napi::Number::New(env, result.usage.prompt_tokens))
          .add("total_tokens", Napi::Number::New(env, result.usage.total_tokens))
          .build();
  return ObjectBuilder<8>{env}
      .add("dimensions", Napi::Number::New(env, dimensions))
      .add("individual_request_times", seconds_list(env, result.timings.request_durations))
      .add("matrix", views.matrix)
      .add("model", Napi::String::New(env, result.model))
      .add("response_headers", header_maps(env, result.response_headers))
      .add("total_time", Napi::Number::New(env, duration_to_seconds(result.timings.total)))
      .add("usage", usage)
      .add("vectors", views.vectors)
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

Napi::Value to_js(Napi::Env env, CallValue value, EnvData& data, Napi::Value rows) {
  switch (value.index()) {
    case 0:
      return embeddings_to_js(env, std::get<0>(std::move(value)), data, rows);
    case 1:
      return rerank_to_js(env, std::get<1>(std::move(value)), data, rows);
    case 2:
      return classify_to_js(env, std::get<2>(std::move(value)), data);
    case 3:
      return batch_post_to_js(env, std::get<3>(std::move(value)));
    default:
      return vectors_to_js(env, std::get<4>(std::move(value)));
  }
}

}  // namespace zorvane::bindings
