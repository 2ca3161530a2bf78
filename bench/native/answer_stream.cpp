// Reading one 128 x 1024 float answer: the DOM reader on the whole body against the stream fed
// in 16 KiB and 64 KiB chunks, the sizes DATA frames come in, and in the 256 KiB pieces a decoder
// on another shard is handed. Prints ns per number and MB/s for each, best of N runs (usage:
// bench_answer_stream [N]).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "best_time.hpp"
#include "zorvane/http.hpp"

using namespace zorvane;

namespace {

// The generated body and the shape check in whole() both use these constants, so they change
// together. 128 x 1024 gives the 131,072 numbers that the ns-per-number column divides by.
constexpr std::size_t kItems = 128;
constexpr std::size_t kDims = 1024;

// Numbers as servers print unit vectors: 8 significant digits, about half negative.
std::string answer_body() {
  // The fixed seed makes repeated runs read the same body. With a deviation of 0.03125, the
  // squares of 1024 values sum to about 1024 x 0.03125 x 0.03125 = 1, which gives vectors of
  // roughly unit length.
  std::mt19937 rng{42};
  std::normal_distribution<double> value{0.0, 0.03125};
  std::string body = R"({"object":"list","data":[)";
  char number[32];
  for (std::size_t i = 0; i < kItems; ++i) {
    if (i != 0) body += ',';
    body += R"({"object":"embedding","embedding":[)";
    for (std::size_t d = 0; d < kDims; ++d) {
      if (d != 0) body += ',';
      // snprintf returns the length without the terminator, which is exactly what append needs.
      // The longest form, such as -1.2345678e-05, stays well under the 32 bytes of the buffer.
      body.append(number, std::snprintf(number, sizeof number, "%.8g", value(rng)));
    }
    body += R"(],"index":)" + std::to_string(i) + "}";
  }
  body += R"(],"model":"m","usage":{"prompt_tokens":6400,"total_tokens":6400}})";
  return body;
}

Result<CoreOpenAIEmbeddingsResponse, std::string> stream_read(std::string_view body,
                                                              std::size_t chunk) {
  EmbeddingsAnswerStream stream;
  // The chunk size must not be zero, or the loop would never advance. substr shortens the last
  // piece: 40,000 bytes in chunks of 16,384 are fed as 16,384, 16,384 and 7,232. When feed()
  // returns false the rest is skipped, and finish() still supplies the result.
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    if (!stream.feed(body.substr(at, chunk))) break;
  }
  return std::move(stream).finish();
}

bool whole(const Result<CoreOpenAIEmbeddingsResponse, std::string>& read) {
  // The order matters: back() is reached only once the read has succeeded and the item count is
  // right. Only the last vector's length is checked, which keeps this cheap inside the timed runs.
  return read && read->data.size() == kItems &&
         std::get<FloatVector>(read->data.back().embedding).size() == kDims;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t runs = argc > 1 ? std::stoul(argv[1]) : 30;
  std::string body = answer_body();
  const double numbers = static_cast<double>(kItems * kDims);

  auto dom = read_json<CoreOpenAIEmbeddingsResponse>(body);
  auto streamed = stream_read(body, 16 << 10);
  if (!whole(dom) || !whole(streamed)) return 1;
  for (std::size_t i = 0; i < kItems; ++i) {
    if (dom->data[i].embedding != streamed->data[i].embedding) {
      std::fprintf(stderr, "the stream and the DOM differ at item %zu\n", i);
      return 1;
    }
  }

  struct Row {
    const char* name;
    double seconds;
  };
  const Row rows[] = {
      {"DOM, whole body",
       best_seconds(runs, [&] { return whole(read_json<CoreOpenAIEmbeddingsResponse>(body)); })},
      {"stream, 16 KiB chunks",
       best_seconds(runs, [&] { return whole(stream_read(body, 16 << 10)); })},
      {"stream, 64 KiB chunks",
       best_seconds(runs, [&] { return whole(stream_read(body, 64 << 10)); })},
      {"stream, 256 KiB pieces",
       best_seconds(runs, [&] { return whole(stream_read(body, 256 << 10)); })},
  };
  std::printf("answer %.2f MB, %zu x %zu numbers, best of %zu runs\n", body.size() / 1e6, kItems,
              kDims, runs);
  for (const Row& row : rows) {
    if (row.seconds < 0) return 1;
    std::printf("  %-22s %7.3f ms  %6.2f ns/number  %7.1f MB/s  (%.2fx the DOM's time)\n", row.name,
                row.seconds * 1e3, row.seconds * 1e9 / numbers, body.size() / row.seconds / 1e6,
                row.seconds / rows[0].seconds);
  }
  return 0;
}
