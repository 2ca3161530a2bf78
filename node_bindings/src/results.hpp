// The plain JS objects the methods resolve with, built straight from the core's records on
// the JS thread: every field present (null when absent), property names created in ascending
// byte order, 32-bit floats widened exactly, non-finite floats as null.
#pragma once

#include "napi_config.hpp"

#include "pending_call.hpp"

namespace zorvane::bindings {

struct EnvData;

// Consumes the core result; throws Napi::Error only when the env can no longer run JS.
// `rows`: for an embed or rerank call, the JS items of each batch, sent ahead
// (place_batch_items).
Napi::Value to_js(Napi::Env env, CallValue value, EnvData& data, Napi::Value rows);
// Builds the items of the batches in `packed` and puts each batch's at its place in `rows`.
void place_batch_items(Napi::Env env, Napi::Array rows, PackedRows packed, EnvData& data);
void place_batch_items(Napi::Env env, Napi::Array rows, PackedRerank packed, EnvData& data);

// The source of the item builders kept in EnvData: evaluates to an object with the functions
// embeddingItems, rerankBatches, joinBatches, classifyLists and allStrings.
extern const char* const kBuildersSource;

}  // namespace zorvane::bindings
