// Validation of a call's settings and the seconds <-> duration conversions. Messages are part of
// the public behaviour: callers and tests match them byte for byte.
#include "zorvane/split_policy.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace zorvane {
namespace {

// Fixed point, three decimals; printf's "nan" is not the spelling we report.
std::string format_seconds(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];  // the widest double in %.3f takes 314 bytes
  int n = std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Written as negated ranges so that NaN fails.
bool outside(double value, double low, double high) { return !(value >= low && value <= high); }

std::optional<ClientError> check_timeout(double timeout_s) {
  if (!outside(timeout_s, limits::kMinTimeoutS, limits::kMaxTimeoutS)) return std::nullopt;
  return ClientError::invalid_parameter(
      "Timeout " + format_seconds(timeout_s) + "s is outside the allowed range [" +
      format_seconds(limits::kMinTimeoutS) + "s, " + format_seconds(limits::kMaxTimeoutS) + "s].");
}

std::optional<ClientError> check_hedge_delay(double hedge_delay, double timeout_s) {
  if (outside(hedge_delay, limits::kMinHedgeDelayS, limits::kMaxTimeoutS)) {
    return ClientError::invalid_parameter("Hedge delay " + format_seconds(hedge_delay) +
                                          "s is outside the allowed range [" +
                                          format_seconds(limits::kMinHedgeDelayS) + "s, " +
                                          format_seconds(limits::kMaxTimeoutS) + "s].");
  }
  // Summed exactly this way so that a delay equal to the margin (1.0 s timeout, 0.8 s delay)
  // fails, as users have seen it fail.
  if (!(hedge_delay < timeout_s + (-limits::kMinHedgeDelayS))) {
    return ClientError::invalid_parameter(
        "Hedge delay " + format_seconds(hedge_delay) +
        "s must be less than timeout minus minimum hedge delay (" + format_seconds(timeout_s) +
        "s -" + format_seconds(limits::kMinHedgeDelayS) + "s).");
  }
  return std::nullopt;
}

std::optional<ClientError> check_chars_budget(std::size_t max_chars) {
  if (max_chars >= limits::kMinCharsPerRequest && max_chars <= limits::kMaxCharsPerRequest) {
    return std::nullopt;
  }
  return ClientError::invalid_parameter(
      "max_chars_per_request must be between " + std::to_string(limits::kMinCharsPerRequest) +
      " and " + std::to_string(limits::kMaxCharsPerRequest) + " characters.");
}

std::optional<ClientError> check_concurrency(std::size_t max_concurrent_requests,
                                             std::size_t batch_size) {
  if (max_concurrent_requests == 0 || max_concurrent_requests > limits::kMaxConcurrency) {
    return ClientError::invalid_parameter(
        "max_concurrent_requests must be greater than 0 and less than or equal to " +
        std::to_string(limits::kMaxConcurrency));
  }
  if (batch_size == 0 || batch_size > limits::kMaxConcurrency) {
    return ClientError::invalid_parameter(
        "batch_size must be greater than 0 and less than or equal to " +
        std::to_string(limits::kMaxConcurrency));
  }
  if (max_concurrent_requests > limits::kHighConcurrency && batch_size < limits::kSmallBatch) {
    return ClientError::invalid_parameter(
        "max_concurrent_requests must be less than " + std::to_string(limits::kHighConcurrency) +
        " when batch_size is less than " + std::to_string(limits::kSmallBatch) +
        ". Please be nice to the server side.");
  }
  return std::nullopt;
}

}  // namespace

std::chrono::nanoseconds seconds_to_duration(double seconds) {
  using Rep = std::chrono::nanoseconds::rep;
  if (!(seconds > 0)) return std::chrono::nanoseconds{0};
  // Also keeps the exponent below negative, so the product is only ever shifted right.
  if (seconds >= 9.2e9) return std::chrono::nanoseconds::max();
  // seconds = mantissa * 2^exponent exactly, so mantissa * 1e9 (at most 83 bits) is exact in
  // 128 bits and the only rounding is the final shift: nearest, ties to even, with no double
  // rounding through a product in floating point.
  int exponent = 0;
  double fraction = std::frexp(seconds, &exponent);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
  int shift = -exponent;
  if (shift >= 128) return std::chrono::nanoseconds{0};
  unsigned __int128 whole = scaled >> shift;
  unsigned __int128 rest = scaled - (whole << shift);
  unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
  return std::chrono::nanoseconds{static_cast<Rep>(whole)};
}

double duration_to_seconds(std::chrono::nanoseconds duration) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  auto nanos = duration - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

Result<RequestProcessingConfig> RequestProcessingConfig::make(
    std::size_t max_concurrent_requests, std::size_t batch_size, std::string base_url,
    std::optional<double> hedge_delay, std::optional<std::size_t> max_chars_per_request,
    double timeout_s) {
  if (auto error = check_timeout(timeout_s)) return std::move(*error);
  if (hedge_delay) {
    if (auto error = check_hedge_delay(*hedge_delay, timeout_s)) return std::move(*error);
  }
  if (max_chars_per_request) {
    if (auto error = check_chars_budget(*max_chars_per_request)) return std::move(*error);
  }
  if (auto error = check_concurrency(max_concurrent_requests, batch_size)) {
    return std::move(*error);
  }
  RequestProcessingConfig config;
  config.max_concurrent_requests_ = max_concurrent_requests;
  config.batch_size_ = batch_size;
  config.timeout_s_ = timeout_s;
  config.base_url_ = std::move(base_url);
  config.hedge_delay_ = hedge_delay;
  config.max_chars_per_request_ = max_chars_per_request;
  return config;
}

Result<std::size_t> validate_concurrency_parameters(std::size_t max_concurrent_requests,
                                                    std::size_t batch_size) {
  if (auto error = check_concurrency(max_concurrent_requests, batch_size)) {
    return std::move(*error);
  }
  return max_concurrent_requests;
}

Result<std::chrono::nanoseconds> validate_and_get_timeout_duration(double timeout_s) {
  if (auto error = check_timeout(timeout_s)) return std::move(*error);
  return seconds_to_duration(timeout_s);
}

Result<std::pair<std::size_t, std::chrono::nanoseconds>> validate_request_parameters(
    std::size_t max_concurrent_requests, std::size_t batch_size, double timeout_s) {
  auto concurrency = validate_concurrency_parameters(max_concurrent_requests, batch_size);
  if (!concurrency) return std::move(concurrency).error();
  auto timeout = validate_and_get_timeout_duration(timeout_s);
  if (!timeout) return std::move(timeout).error();
  return std::pair{*concurrency, *timeout};
}

}  // namespace zorvane
