// Reading one 128 x 1024 answer of base64 rows as embedVectors does: the stream fed in the
// 256 KiB pieces a decoder on another shard is handed, decoding each row as it comes, then the
// rows copied into a matrix; and, as it was, the rows kept as text and decoded into the matrix,
// each step alone too. Prints us per row and GB/s of base64 for each, best of N runs (usage:
// bench_base64_rows [N]).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "best_time.hpp"
#include "zorvane/http.hpp"

using namespace zorvane;

namespace {

constexpr std::size_t kItems = 128;
constexpr std::size_t kDims = 1024;
constexpr std::size_t kPiece = 256 << 10;

// Encodes the floats' bytes as they lie in memory, so decoding on the same machine must give back
// the same bits. A row of 1024 floats is 4096 bytes: 1365 groups of three and one byte over, which
// makes 5464 characters ending in two '='.
std::string base64_of(const std::vector<float>& row) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes(row.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), row.data(), bytes.size());
  std::string out;
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap round for inputs under three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through unsigned char first: where char is signed, a byte of 0x80 or more
    // would otherwise sign-extend and set the bits of its neighbours in the group.
    const auto g = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    // The shifts 18, 12, 6 and 0 pick the four 6-bit digits, highest first. s has to be signed, or
    // the loop would never see it fall below zero.
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[g >> s & 63];
  }
  // One or two bytes are left here. One byte gives two digits and two '='; two bytes give three
  // digits and one '='.
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    std::uint32_t g = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) g |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[g >> 18 & 63];
    out += kAlphabet[g >> 12 & 63];
    out += rest == 2 ? kAlphabet[g >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Appends to rows the floats behind each base64 text, so that main can compare the decoded matrix
// with what was encoded. The fixed seed keeps the body the same from run to run.
std::string answer_body(std::vector<std::vector<float>>& rows) {
  std::mt19937 rng{42};
  std::normal_distribution<float> value{0.0F, 0.03125F};
  std::string body = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < kItems; ++i) {
    // The reference holds only for this pass: the next emplace_back may move the vectors.
    std::vector<float>& row = rows.emplace_back(kDims);
    for (float& v : row) v = value(rng);
    if (i != 0) body += ',';
    body += R"({"object":"embedding","embedding":")" + base64_of(row) + R"(","index":)" +
            std::to_string(i) + "}";
  }
  body += R"(],"model":"m","usage":{"prompt_tokens":6400,"total_tokens":6400}})";
  return body;
}

// Feeds kPiece bytes at a time, the last piece being whatever substr finds left. A refused piece
// ends the feeding, and finish, which consumes the stream, gives the result in either case.
Result<CoreOpenAIEmbeddingsResponse, std::string> stream_read(
    std::string_view body, Base64Rows rows = Base64Rows::kAsText) {
  EmbeddingsAnswerStream stream{rows};
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    if (!stream.feed(body.substr(at, kPiece))) break;
  }
  return std::move(stream).finish();
}

// Expects an answer read with kAsText: std::get throws if an item holds floats instead. Rows land
// by their index, not by their place in the answer.
bool decode_rows(const CoreOpenAIEmbeddingsResponse& answer, float* matrix) {
  for (const CoreOpenAIEmbeddingData& item : answer.data) {
    const std::string& text = std::get<Base64Embedding>(item.embedding).text;
    // The count comes before the decoding because a text of any other length would not fill
    // exactly one row of the matrix.
    if (base64_float_count(text) != kDims) return false;
    if (!decode_base64_floats(text, matrix + item.index * kDims)) return false;
  }
  return true;
}

// The counterpart of decode_rows for answers read with kAsFloats, where only a copy is left to do.
// A row still held as text makes get_if return null and the function fail rather than throw.
bool place_rows(const CoreOpenAIEmbeddingsResponse& answer, float* matrix) {
  for (const CoreOpenAIEmbeddingData& item : answer.data) {
    const auto* row = std::get_if<FloatVector>(&item.embedding);
    if (row == nullptr || row->size() != kDims) return false;
    std::memcpy(matrix + item.index * kDims, row->data(), kDims * sizeof(float));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t runs = argc > 1 ? std::stoul(argv[1]) : 30;
  std::vector<std::vector<float>> rows;
  const std::string body = answer_body(rows);
  auto matrix = std::make_unique<float[]>(kItems * kDims);
  auto read = stream_read(body);
  if (!read || read->data.size() != kItems || !decode_rows(*read, matrix.get())) return 1;
  // Compares bytes, not values, so that even a zero of the other sign counts as a difference. It
  // reads the matrix as it stands, so it must run after each way of filling it.
  auto same_rows = [&] {
    for (std::size_t i = 0; i < kItems; ++i) {
      if (std::memcmp(matrix.get() + i * kDims, rows[i].data(), kDims * sizeof(float)) != 0) {
        std::fprintf(stderr, "row %zu is not the bytes sent\n", i);
        return false;
      }
    }
    return true;
  };
  if (!same_rows()) return 1;
  // Cleared so that the second check cannot pass on rows the first decoding left behind.
  std::fill(matrix.get(), matrix.get() + kItems * kDims, 0.0F);
  auto floats = stream_read(body, Base64Rows::kAsFloats);
  if (!floats || !place_rows(*floats, matrix.get()) || !same_rows()) return 1;
  // The rows all have kDims floats and so the same encoded length; the first one's times kItems
  // gives 5464 x 128 = 699,392 characters. The JSON around them is not counted.
  const double base64_bytes =
      static_cast<double>(std::get<Base64Embedding>(read->data[0].embedding).text.size() * kItems);

  struct Row {
    const char* name;
    double seconds;
  };
  // The first two rows include building and freeing the answer inside the timed call; the last
  // decodes the text already held in read, so it measures no parsing.
  const Row results[] = {
      {"decoded as read, placed", best_seconds(runs,
                                               [&] {
                                                 auto answer =
                                                     stream_read(body, Base64Rows::kAsFloats);
                                                 return answer && place_rows(*answer, matrix.get());
                                               })},
      {"read, then decoded", best_seconds(runs,
                                          [&] {
                                            auto answer = stream_read(body);
                                            return answer && decode_rows(*answer, matrix.get());
                                          })},
      {"read (stream) alone",
       best_seconds(runs, [&] { return static_cast<bool>(stream_read(body)); })},
      {"decode alone", best_seconds(runs, [&] { return decode_rows(*read, matrix.get()); })},
  };
  std::printf("answer %.2f MB, %zu rows of %zu floats in base64, best of %zu runs\n",
              body.size() / 1e6, kItems, kDims, runs);
  for (const Row& row : results) {
    // A negative time is how best_seconds reports a failed run.
    if (row.seconds < 0) return 1;
    std::printf("  %-24s %8.3f ms  %6.2f us/row  %6.2f GB/s of base64\n", row.name,
                row.seconds * 1e3, row.seconds * 1e6 / kItems, base64_bytes / row.seconds / 1e9);
  }
  return 0;
}
