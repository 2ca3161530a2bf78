// What a call settles with: made on the call's task, turned into JS on the JS thread.
#pragma once

#include <variant>

#include "binding_error.hpp"
#include "vector_matrix.hpp"
#include "zorvane/client.hpp"

namespace zorvane::bindings {

// A core result to convert on the JS thread, or an error. An embed or rerank call's items have
// gone ahead (items_ahead.hpp); its response keeps none.
using CallValue = std::variant<CoreOpenAIEmbeddingsResponse, CoreRerankResponse,
                               CoreClassificationResponse, BatchPostResult, VectorsResult>;
using CallOutcome = Result<CallValue, BindingError>;

// The code of the outcome of a call abandoned through its AbortSignal: the call rejects with the
// signal's reason instead.
inline constexpr const char* kAbortedCode = "zorvane_aborted";

}  // namespace zorvane::bindings
