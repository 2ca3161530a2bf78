// The validated settings of one call, and the rules that cut its texts into batches and merge
// per-batch answers back into one. Pure computation on values: safe from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/defaults.hpp"
#include "zorvane/errors.hpp"

namespace zorvane {

// The ranges JS checks too are in zorvane/defaults.hpp.
namespace limits {
inline constexpr std::size_t kHighConcurrency = 512;
inline constexpr std::size_t kSmallBatch = 16;
}  // namespace limits

// Seconds to a duration, rounded to the nearest nanosecond (ties to even). `seconds` is finite
// and non-negative.
std::chrono::nanoseconds seconds_to_duration(double seconds);
// Whole seconds plus nanoseconds / 1e9, in double precision.
double duration_to_seconds(std::chrono::nanoseconds duration);

class RequestProcessingConfig {
 public:
  // Checks timeout, hedge delay, character budget, concurrency, batch size and their
  // combination, in that order; the first failure is an InvalidParameter error.
  static Result<RequestProcessingConfig> make(std::size_t max_concurrent_requests,
                                              std::size_t batch_size, std::string base_url,
                                              std::optional<double> hedge_delay,
                                              std::optional<std::size_t> max_chars_per_request,
                                              double timeout_s);

  std::size_t max_concurrent_requests() const noexcept { return max_concurrent_requests_; }
  std::size_t batch_size() const noexcept { return batch_size_; }
  double timeout_s() const noexcept { return timeout_s_; }
  const std::string& base_url() const noexcept { return base_url_; }
  std::optional<double> hedge_delay() const noexcept { return hedge_delay_; }
  std::optional<std::size_t> max_chars_per_request() const noexcept {
    return max_chars_per_request_;
  }
  std::chrono::nanoseconds timeout_duration() const { return seconds_to_duration(timeout_s_); }
  // Whether the call's requests ask for compressed answers; nothing to validate.
  bool accept_encoding() const noexcept { return accept_encoding_; }
  void set_accept_encoding(bool on) noexcept { accept_encoding_ = on; }

  // 'auto' settings: the in-flight count follows the server, up to max_concurrent_requests(),
  // and the hedge delay follows the call's latencies, never under hedge_delay().
  RequestProcessingConfig adapted(bool concurrency, bool hedge) && {
    concurrency_auto_ = concurrency;
    hedge_auto_ = hedge && hedge_delay_.has_value();
    return std::move(*this);
  }
  bool concurrency_auto() const noexcept { return concurrency_auto_; }
  bool hedge_auto() const noexcept { return hedge_auto_; }

 private:
  RequestProcessingConfig() = default;

  std::size_t max_concurrent_requests_ = 0;
  std::size_t batch_size_ = 0;
  double timeout_s_ = 0;
  std::string base_url_;
  std::optional<double> hedge_delay_;
  std::optional<std::size_t> max_chars_per_request_;
  bool accept_encoding_ = false;
  bool concurrency_auto_ = false;
  bool hedge_auto_ = false;
};

// Concurrency, batch size and their combination; returns `max_concurrent_requests`.
Result<std::size_t> validate_concurrency_parameters(std::size_t max_concurrent_requests,
                                                    std::size_t batch_size);
// The timeout range; returns the timeout as a duration.
Result<std::chrono::nanoseconds> validate_and_get_timeout_duration(double timeout_s);
// Concurrency rules first, then the timeout.
Result<std::pair<std::size_t, std::chrono::nanoseconds>> validate_request_parameters(
    std::size_t max_concurrent_requests, std::size_t batch_size, double timeout_s);

struct SplitPolicy {
  std::size_t max_chars_per_request;  // counted in Unicode scalar values, not bytes
  std::size_t batch_size;             // at least 1; the config rejects 0
};

using Batch = std::vector<std::string>;

// Unicode scalar values in UTF-8 text (bytes that do not start a sequence are not counted).
std::size_t count_chars(std::string_view utf8) noexcept;

// Batches in input order; every text appears once, unchanged. A text longer than the budget
// stands alone.
std::vector<Batch> split(const std::vector<std::string>& texts, SplitPolicy policy);

// By characters when the config has a budget, else by count; consumes `texts`.
std::vector<Batch> create_batches_with_config(std::vector<std::string> texts,
                                              const RequestProcessingConfig& config);

// An answer type whose per-batch answers merge into one, in batch order. `combine` is found by
// argument-dependent lookup; `total_count` (the call's number of texts) only reserves capacity.
template <class T>
concept Combinable = requires(std::vector<T> parts, T all, T part, std::size_t total_count) {
  { combine(std::move(parts), total_count) } -> std::same_as<T>;
  fold_answer(all, std::move(part), total_count, total_count);
};

}  // namespace zorvane
