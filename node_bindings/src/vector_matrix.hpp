// An embedVectors call's result as the runtime threads make it: one float matrix for the whole
// call and what V8 has been told of it. Plain values for any thread; nothing here touches JS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/client.hpp"

namespace zorvane::bindings {

class EnvState;

// Tells V8 of memory that JS will own, from any thread, ahead of the settlement (the same queue,
// so in order). V8 collects what JS dropped when the memory it knows of grows; told only once the
// result exists, it would still hold the matrices of earlier calls while this one fills.
// post() is EnvState's (env_state.cpp): a notice is one of the env's messages, and a settlement,
// another, carries the matrix that holds it.
class MemoryNotice {
 public:
  void post(std::int64_t bytes) const noexcept;

 private:
  friend class PendingCall;
  explicit MemoryNotice(std::shared_ptr<EnvState> env) : env_{std::move(env)} {}
  std::shared_ptr<EnvState> env_;
};

// The caller's Float32Array (embedVectors' `out`) as the runtime threads write into it: `floats`
// floats at `data`, the call's rows from row `offset` on. The call holds the array, and its
// buffer can neither move nor shrink while the call runs (builders.js, holdOut).
struct OutRows {
  float* data = nullptr;
  std::size_t floats = 0;
  std::size_t offset = 0;  // in rows
};

// An embedVectors call's rows, written in place on the runtime threads: `rows * dimensions`
// floats, row-major, in input order. Handed to JS as the memory of one ArrayBuffer, or written
// into the caller's `out` (then `values` stays empty and `in_out` is set). V8 is told of
// `noticed` bytes of it; a matrix dropped before JS takes it takes them back.
struct VectorMatrix {
  std::unique_ptr<float[]> values;
  std::size_t rows = 0;
  std::size_t dimensions = 0;
  std::optional<MemoryNotice> notice;
  std::size_t noticed = 0;
  bool in_out = false;
  std::size_t out_offset = 0;  // in rows, with in_out

  VectorMatrix() = default;
  VectorMatrix(VectorMatrix&& other) noexcept
      : values{std::move(other.values)},
        rows{other.rows},
        dimensions{other.dimensions},
        notice{std::move(other.notice)},
        noticed{std::exchange(other.noticed, 0)},
        in_out{other.in_out},
        out_offset{other.out_offset} {}
  VectorMatrix& operator=(VectorMatrix&& other) noexcept {
    if (this != &other) {
      give_back();
      values = std::move(other.values);
      rows = other.rows;
      dimensions = other.dimensions;
      notice = std::move(other.notice);
      noticed = std::exchange(other.noticed, 0);
      in_out = other.in_out;
      out_offset = other.out_offset;
    }
    return *this;
  }
  ~VectorMatrix() { give_back(); }

 private:
  void give_back() noexcept {
    if (noticed > 0 && notice) notice->post(-static_cast<std::int64_t>(noticed));
    noticed = 0;
  }
};

struct VectorsResult {
  VectorMatrix matrix;
  std::string model;
  CoreOpenAIUsage usage;
  double total_time = 0;  // seconds, as the core's records hold them
  std::vector<double> individual_request_times;
  std::vector<HeaderMap> response_headers;
  std::vector<EndpointFigures> endpoints;  // one per base URL, in the order given
  ConcurrencyHistory concurrency;  // the call's in-flight limit: where it ended, its extremes
  double waited_s = 0;             // as the last progress report's
};

}  // namespace zorvane::bindings
