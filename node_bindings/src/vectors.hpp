// embedVectors: every row written, on the runtime thread that collects the call's answers,
// straight into one float buffer for the whole call, which JS then sees as one Float32Array
// and a view per row. The JS thread does one view per row and nothing per number.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "napi_config.hpp"

#include "pending_call.hpp"

namespace zorvane::bindings {

class VectorRows {
 public:
  // `rows` texts; `first_index` is added to input numbers in messages (a stream's chunk names
  // the texts by their place in the stream). `notice` tells V8 of the matrix once it is made.
  VectorRows(std::size_t rows, std::size_t first_index, std::optional<ProgressSink> progress,
             std::shared_ptr<SendCounters> counters, std::optional<MemoryNotice> notice);

  // As each batch's answer is decoded, on the thread that decoded it, for several batches at once
  // (its indices those of the call's input, the answer checked against its batch already). Takes
  // the rows out of `answer`. Fails when a row's length differs from the first row's, or a base64
  // row is not whole floats.
  Result<Unit> add(CoreOpenAIEmbeddingsResponse& answer);

  // The last report, whatever the outcome.
  void report_end() noexcept;

  VectorMatrix take() && { return std::move(matrix_); }

 private:
  Result<Unit> place(const CoreOpenAIEmbeddingData& item);
  Result<float*> row_for(std::size_t index, std::size_t length);
  Progress progress() const noexcept;

  // Guards the matrix's making, the counts and the reports; rows are written outside it.
  std::mutex mutex_;
  VectorMatrix matrix_;
  std::size_t first_index_;
  std::optional<MemoryNotice> notice_;  // moves into the matrix when it is made
  std::size_t first_row_ = 0;           // the input whose row set the length
  std::size_t done_ = 0;
  bool told_again_ = false;
  std::size_t requests_ = 0;
  std::optional<ProgressSink> progress_;
  std::shared_ptr<SendCounters> counters_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_report_;
};

// The matrix as a Float32Array over its memory (no copy), and an array of one view per row.
struct VectorViews {
  Napi::Value matrix;
  Napi::Value vectors;
};
VectorViews vector_views(Napi::Env env, VectorMatrix& matrix);

}  // namespace zorvane::bindings
