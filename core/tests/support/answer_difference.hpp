// Compares two embeddings answers field by field, floats and doubles as bits: for the tests and
// the fuzz harnesses that hold one reader's answers against another's.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "zorvane/http.hpp"

namespace zorvane::test_support {

// Walks two answers in a fixed order, the scalar fields first and the rows last, and returns the
// name of the first mismatch, so later ones stay unreported. Floating-point values go through the
// bit comparison here, since == would call a NaN different from itself and 0.0 equal to -0.0.
template <class F>
bool same_bits(F a, F b) {
  using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
}

// What differs between two answers, or nothing.
std::string difference(const CoreOpenAIEmbeddingsResponse& a,
                       const CoreOpenAIEmbeddingsResponse& b) {
  if (a.object != b.object) return "object";
  if (a.model != b.model) return "model";
  if (a.usage.prompt_tokens != b.usage.prompt_tokens) return "prompt_tokens";
  if (a.usage.total_tokens != b.usage.total_tokens) return "total_tokens";
  if (!same_bits(a.total_time, b.total_time)) return "total_time";
  // Equal sizes keep the index valid in both vectors; a length mismatch and a value mismatch both
  // report "times".
  if (a.individual_request_times.size() != b.individual_request_times.size()) return "times";
  for (std::size_t i = 0; i < a.individual_request_times.size(); ++i) {
    if (!same_bits(a.individual_request_times[i], b.individual_request_times[i])) return "times";
  }
  if (a.response_headers != b.response_headers) return "response_headers";
  if (a.data.size() != b.data.size()) return "data size";
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const std::string at = "data[" + std::to_string(i) + "]";
    if (a.data[i].object != b.data[i].object) return at + ".object";
    if (a.data[i].index != b.data[i].index) return at + ".index";
    const auto* fa = std::get_if<FloatVector>(&a.data[i].embedding);
    const auto* fb = std::get_if<FloatVector>(&b.data[i].embedding);
    // Past this check both pointers are null or neither is, so testing `fa` alone also covers
    // `fb`.
    if ((fa == nullptr) != (fb == nullptr)) return at + ".embedding kind";
    if (fa == nullptr) {
      // Neither row holds floats here, so the variants' own comparison is exact.
      if (a.data[i].embedding != b.data[i].embedding) return at + ".embedding text";
      continue;
    }
    if (fa->size() != fb->size()) return at + ".embedding size";
    for (std::size_t j = 0; j < fa->size(); ++j) {
      if (!same_bits((*fa)[j], (*fb)[j])) {
        // Row 2 differing at its sixth float gives "data[2].embedding[5]".
        return at + ".embedding[" + std::to_string(j) + "]";
      }
    }
  }
  return "";
}

}  // namespace zorvane::test_support
