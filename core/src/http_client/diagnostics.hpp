// Diagnostic lines: whole lines, one write each, so concurrent requests never interleave them.
// Retry and hedge lines go to stdout unless ZORVANE_DIAGNOSTICS=stderr (read once, at the first
// line): a program that writes its own output to stdout keeps it clean that way. Every line is
// passed through redact_secret with the `key` given (and the Bearer rule without one).
#pragma once

#include <string>
#include <string_view>

namespace zorvane::detail {

void write_diagnostic_line(std::string_view prefix, std::string_view text = {},
                           std::string_view key = {});
void write_stderr_line(std::string_view prefix, std::string_view text = {},
                       std::string_view key = {});

// Uniform in [0, bound) from a per-thread generator.
unsigned random_below(unsigned bound);

}  // namespace zorvane::detail
