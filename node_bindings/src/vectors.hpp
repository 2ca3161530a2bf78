// embedVectors: every row written, on the runtime thread that decoded its answer (several at
// once), straight into one float buffer for the whole call, which JS then sees as one Float32Array
// and a view per row. The JS thread does one view per row and nothing per number.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "napi_config.hpp"

#include "call_value.hpp"
#include "env_state.hpp"
#include "vector_matrix.hpp"
#include "zorvane/client.hpp"

namespace zorvane::bindings {

// How an embedVectors call takes its batches: each answer's rows placed in the call's matrix
// where the answer was decoded, with no body kept per request.
class VectorRows {
 public:
  static constexpr bool kEachBatch = true;
  static constexpr bool kWhereDecoded = true;

  // `rows` texts; `first_index` is added to input numbers in messages (a stream's chunk names
  // the texts by their place in the stream). `control` is the call's: its counts go into the
  // reports, and a call it aborted settles as aborted. `notice` tells V8 of the matrix once it
  // is made; without one (a stream's chunk, read and dropped at once) V8 is told of it only as
  // JS takes it, and less. With `out` the rows go there, no matrix is made and V8 hears of
  // nothing: the memory is the caller's, counted by V8 already.
  VectorRows(std::size_t rows, std::size_t first_index, std::optional<ProgressSink> progress,
             std::shared_ptr<CallControl> control, std::optional<MemoryNotice> notice,
             std::optional<OutRows> out = std::nullopt);

  // As each batch's answer is decoded, on the thread that decoded it, for several batches at once
  // (its indices those of the call's input, the answer checked against its batch already). Takes
  // the rows out of `answer`. Fails when a row's length differs from the first row's, or a base64
  // row is not whole floats.
  Result<Unit> add(CoreOpenAIEmbeddingsResponse& answer, std::size_t batch_index);

  // Once the operation has returned: the last report, whatever the outcome, then the call's
  // outcome with the matrix. `key` is kept out of the message.
  CallOutcome outcome(Result<CoreOpenAIEmbeddingsResponse> result, std::string_view key);

 private:
  Result<Unit> place(const CoreOpenAIEmbeddingData& item);
  Result<float*> row_for(std::size_t index, std::size_t length);
  Progress progress() const noexcept;
  // Under the lock: the latest report replaces the one not yet taken; true when the caller is
  // to post them (send_reports, outside the lock), false when another thread is posting already.
  bool queue_report();
  // Posts the reports queued, in order, until none is left.
  void send_reports() noexcept;

  // Guards the matrix's making, the counts and the reports' order; rows are written, the matrix
  // allocated and every message posted outside it.
  std::mutex mutex_;
  VectorMatrix matrix_;
  std::optional<OutRows> out_;
  float* rows_ = nullptr;  // the first row's place, once the first row has told the length
  // With `out`: the answers whose rows are being written, and whether outcome() has begun
  // (then no more are).
  std::size_t placing_ = 0;
  bool settled_ = false;
  std::size_t first_index_;
  std::optional<MemoryNotice> notice_;  // moves into the matrix when it is made
  std::size_t first_row_ = 0;           // the input whose row set the length
  std::size_t done_ = 0;
  bool told_again_ = false;
  std::size_t requests_ = 0;
  std::optional<ProgressSink> progress_;
  std::optional<Progress> unsent_;  // the latest report not yet taken by the poster
  bool posting_ = false;            // a thread is posting reports: it takes `unsent_` too
  bool ended_ = false;              // the last report is made: no more
  std::shared_ptr<CallControl> control_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_report_;
};

// Why `out` cannot take `rows` rows of `dimensions` floats from its offset on (the sizes named),
// or nothing when it can. `dimensions` is at least 1.
std::optional<std::string> out_too_short(const OutRows& out, std::size_t rows,
                                         std::size_t dimensions);

// The matrix as a Float32Array over its memory (no copy), and an array of one view per row. A
// matrix written into the caller's `out` (given here, the Float32Array the call held) is
// out.subarray() over the call's rows; its buffer found detached fails the call (throws).
struct VectorViews {
  Napi::Value matrix;
  Napi::Value vectors;
};
VectorViews vector_views(Napi::Env env, VectorMatrix& matrix, Napi::Value out);

}  // namespace zorvane::bindings
