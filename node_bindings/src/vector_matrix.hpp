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

// An embedVectors call's rows, written in place on the runtime threads: `rows * dimensions`
// floats, row-major, in input order. Handed to JS as the memory of one ArrayBuffer. V8 is told of
// `noticed` bytes of it; a matrix dropped before JS takes it takes them back.
struct VectorMatrix {
  std::unique_ptr<float[]> values;
  std::size_t rows = 0;
  std::size_t dimensions = 0;
  std::optional<MemoryNotice> notice;
  std::size_t noticed = 0;

  VectorMatrix() = default;
  VectorMatrix(VectorMatrix&& other) noexcept
      : values{std::move(other.values)},
        rows{other.rows},
        dimensions{other.dimensions},
        notice{std::move(other.notice)},
        noticed{std::exchange(other.noticed, 0)} {}
  VectorMatrix& operator=(VectorMatrix&& other) noexcept {
    if (this != &other) {
      give_back();
      values = std::move(other.values);
      rows = other.rows;
      dimensions = other.dimensions;
      notice = std::move(other.notice);
      noticed = std::exchange(other.noticed, 0);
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
  double waited_s = 0;  // as the last progress report's
};

}  // namespace zorvane::bindings
