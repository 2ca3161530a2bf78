// Small batches are gathered until they are worth a trip to the JS thread; the builders take
// typed arrays over the packed fields, for a fraction of a few Node-API calls per item.
#include "items_ahead.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "external_memory.hpp"
#include "json_value.hpp"

namespace zorvane::bindings {
namespace {

// Room for `more` elements; gathering many batches into one trip must not copy all the earlier
// ones at every batch.
template <class T>
void grow_for(std::vector<T>& v, std::size_t more) {
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// Appends the batch's items to `packed`; an embedding's numbers are moved out as they are packed.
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

// The same for rerank results; a result's text is moved out.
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

// A trip to the JS thread costs about as much as turning a few thousand numbers, or a couple
// of thousand rerank results, into JS.
bool worth_a_trip(const PackedRows& gathered) noexcept {
  return gathered.values && gathered.values->size() >= 64 * 1024;
}
bool worth_a_trip(const PackedRerank& gathered) noexcept { return gathered.indices.size() >= 2048; }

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
    std::vector<float>* raw = values.get();
    napi_value buffer = hand_to_v8(
        env, raw->data(), n * sizeof(float),
        [](napi_env, void*, void* vector) noexcept {
          delete static_cast<std::vector<float>*>(vector);
        },
        raw);
    if (buffer != nullptr) {
      values.release();
      return Napi::Float32Array::New(env, n, Napi::ArrayBuffer(env, buffer), 0);
    }
  }
  auto copy = Napi::Float32Array::New(env, n);
  for (std::size_t i = 0; i < n; ++i) copy[i] = (*values)[i];
  return copy;
}

void place(Napi::Env env, Napi::Array batches, PackedRows packed, EnvData& data) {
  auto names = Napi::Array::New(env, packed.names.size());
  for (std::size_t i = 0; i < packed.names.size(); ++i)
    names.Set(static_cast<std::uint32_t>(i), Napi::String::New(env, packed.names[i]));
  Napi::Float32Array values = float_view(env, std::move(packed.values));
  data.embedding_items.Value().Call({batches,
                                     typed_copy<Napi::Uint32Array>(env, packed.batch_indices),
                                     typed_copy<Napi::Uint32Array>(env, packed.batch_counts),
                                     values, typed_copy<Napi::Uint32Array>(env, packed.lengths),
                                     typed_copy<Napi::Float64Array>(env, packed.indices), names,
                                     typed_copy<Napi::Uint32Array>(env, packed.name_ids),
                                     typed_copy<Napi::Uint32Array>(env, packed.nulls)});
  // The builders keep no reference to the numbers.
  napi_detach_arraybuffer(env, values.ArrayBuffer());
}

void place(Napi::Env env, Napi::Array batches, PackedRerank packed, EnvData& data) {
  data.rerank_batches.Value().Call(
      {batches, typed_copy<Napi::Uint32Array>(env, packed.batch_indices),
       typed_copy<Napi::Uint32Array>(env, packed.batch_counts),
       typed_copy<Napi::Float64Array>(env, packed.indices),
       typed_copy<Napi::Float64Array>(env, packed.scores), Napi::String::New(env, packed.texts),
       typed_copy<Napi::Uint32Array>(env, packed.ends),
       typed_copy<Napi::Uint8Array>(env, packed.present)});
}

}  // namespace

Result<Unit> ItemsSentAhead::add(CoreOpenAIEmbeddingsResponse& answer, std::size_t batch_index) {
  if (!std::holds_alternative<PackedRows>(gathered_)) gathered_.emplace<PackedRows>();
  auto& gathered = std::get<PackedRows>(gathered_);
  pack_batch(batch_index, answer.data, gathered);
  if (worth_a_trip(gathered)) flush();
  return Unit{};
}

void ItemsSentAhead::add(RerankAnswer& answer, std::size_t batch_index) {
  if (!std::holds_alternative<PackedRerank>(gathered_)) gathered_.emplace<PackedRerank>();
  auto& gathered = std::get<PackedRerank>(gathered_);
  pack_batch(batch_index, answer, gathered);
  if (worth_a_trip(gathered)) flush();
}

void ItemsSentAhead::flush() noexcept {
  std::visit(
      [&](auto& gathered) {
        using Packed = std::decay_t<decltype(gathered)>;
        if (!gathered.batch_indices.empty()) outlet_.post(std::exchange(gathered, Packed{}));
      },
      gathered_);
}

void drop_items_sent_ahead(CoreOpenAIEmbeddingsResponse& response) noexcept {
  std::vector<CoreOpenAIEmbeddingData>{}.swap(response.data);
}

void drop_items_sent_ahead(CoreRerankResponse& response) noexcept {
  RerankAnswer{}.swap(response.data);
}

void place_items_sent_ahead(Napi::Env env, Napi::Array batches, PackedItems packed, EnvData& data) {
  std::visit([&](auto& items) { place(env, batches, std::move(items), data); }, packed);
}

Napi::Array join_items_sent_ahead(Napi::Env env, Napi::Value batches, std::size_t count,
                                  EnvData& data) {
  if (batches.IsEmpty() || !batches.IsArray())
    throw Napi::Error::New(env, "Failed to build the call's result");
  return data.join_batches.Value()
      .Call({batches, Napi::Number::New(env, static_cast<double>(count))})
      .As<Napi::Array>();
}

}  // namespace zorvane::bindings
