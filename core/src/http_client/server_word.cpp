// Reading what an answer's headers say of waiting: Retry-After, retry-after-ms and the
// x-ratelimit pair of each kind. Pure functions of the headers and the wall clock.
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include "zorvane/http_client.hpp"

namespace zorvane {

namespace {

using std::chrono::nanoseconds;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

std::optional<std::string_view> header(const HttpResponse& response, std::string_view name) {
  for (const HttpHeader& h : response.headers)
    if (same_name(h.name, name)) return std::string_view{h.value};
  return std::nullopt;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A non-negative decimal number at the start of `text`, which is advanced past it.
std::optional<double> leading_number(std::string_view& text) {
  std::size_t end = 0;
  bool digits = false, point = false;
  while (end < text.size()) {
    const char c = text[end];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    ++end;
  }
  if (!digits) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
  if (ec != std::errc{} || ptr != text.data() + end || !std::isfinite(value)) return std::nullopt;
  text.remove_prefix(end);
  return value;
}

// Seconds beyond a day of waiting are no wait anyone means; they also keep the sums finite.
constexpr double kLongestSeconds = 86'400;

std::optional<nanoseconds> seconds(double s) {
  if (!(s >= 0)) return std::nullopt;
  return std::chrono::duration_cast<nanoseconds>(
      std::chrono::duration<double>{std::min(s, kLongestSeconds)});
}

std::optional<std::uint64_t> count(std::string_view text) {
  text = trimmed(text);
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<unsigned> fixed_digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as seconds since the epoch.
std::optional<std::int64_t> imf_fixdate(std::string_view text) {
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::size_t comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  text.remove_prefix(comma + 2);
  // "06 Nov 1994 08:49:37 GMT"
  if (text.size() != 24 || text.substr(20) != " GMT" || text[2] != ' ' || text[6] != ' ' ||
      text[11] != ' ' || text[14] != ':' || text[17] != ':')
    return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (text.substr(3, 3) == kMonths[i]) month = i + 1;
  auto day = fixed_digits(text, 0, 2), year = fixed_digits(text, 7, 4);
  auto hour = fixed_digits(text, 12, 2), minute = fixed_digits(text, 15, 2),
       second = fixed_digits(text, 18, 2);
  if (month == 0 || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  return days_from_civil(*year, month, *day) * 86'400 + *hour * 3600 + *minute * 60 + *second;
}

std::optional<RateWindow> window(const HttpResponse& response, std::string_view remaining_name,
                                 std::string_view reset_name) {
  std::optional<std::string_view> remaining = header(response, remaining_name);
  std::optional<std::string_view> reset = header(response, reset_name);
  if (!remaining || !reset) return std::nullopt;
  std::optional<std::uint64_t> left = count(*remaining);
  std::optional<nanoseconds> until = parse_rate_duration(*reset);
  if (!left || !until) return std::nullopt;
  return RateWindow{*left, *until};
}

}  // namespace

std::optional<nanoseconds> parse_rate_duration(std::string_view text) {
  text = trimmed(text);
  std::optional<double> first = leading_number(text);
  if (!first) return std::nullopt;
  if (text.empty()) return seconds(*first);
  double total = 0;
  for (std::optional<double> value = first;;) {
    double unit = 0;
    if (text.substr(0, 2) == "ms") {
      unit = 1e-3;
      text.remove_prefix(2);
    } else if (text.substr(0, 2) == "us") {
      unit = 1e-6;
      text.remove_prefix(2);
    } else if (text.substr(0, 3) == "\xC2\xB5s") {
      unit = 1e-6;
      text.remove_prefix(3);
    } else if (text.substr(0, 2) == "ns") {
      unit = 1e-9;
      text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == 'h' || text[0] == 'm' || text[0] == 's')) {
      unit = text[0] == 'h' ? 3600 : text[0] == 'm' ? 60 : 1;
      text.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    total += *value * unit;
    if (text.empty()) break;
    value = leading_number(text);
    if (!value) return std::nullopt;
  }
  return seconds(total);
}

std::optional<nanoseconds> parse_retry_after(std::string_view text,
                                             std::chrono::system_clock::time_point now) {
  text = trimmed(text);
  std::string_view rest = text;
  if (std::optional<double> delta = leading_number(rest); delta && rest.empty())
    return seconds(*delta);
  std::optional<std::int64_t> date = imf_fixdate(text);
  if (!date) return std::nullopt;
  const double ahead =
      static_cast<double>(*date) - std::chrono::duration<double>(now.time_since_epoch()).count();
  return seconds(std::max(ahead, 0.0));
}

ServerWord read_server_word(const HttpResponse& response,
                            std::chrono::system_clock::time_point now) {
  ServerWord word;
  if (response.status == 429 || response.status == 503) {
    if (std::optional<std::string_view> ms = header(response, "retry-after-ms")) {
      std::string_view rest = trimmed(*ms);
      if (std::optional<double> value = leading_number(rest); value && rest.empty())
        word.retry_after = seconds(*value / 1000);
    }
    if (!word.retry_after) {
      if (std::optional<std::string_view> after = header(response, "retry-after"))
        word.retry_after = parse_retry_after(*after, now);
    }
    if (word.retry_after && word.retry_after->count() == 0) word.retry_after.reset();
  }
  word.requests = window(response, "x-ratelimit-remaining-requests", "x-ratelimit-reset-requests");
  word.tokens = window(response, "x-ratelimit-remaining-tokens", "x-ratelimit-reset-tokens");
  return word;
}

}  // namespace zorvane
