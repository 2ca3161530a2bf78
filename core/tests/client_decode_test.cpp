// Embeddings answers decoded as their bytes arrive: the same rows as the buffered reader gives,
// over a real HTTP/2 connection, with answers large enough to cross between shards in pieces.
// Under TSan this is the test of that hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/http_peer.hpp"
#include "support/scripted_client.hpp"
#include "zorvane/client.hpp"

using namespace zorvane;

namespace {

// As embeddingValue in http_peer.js.
float peer_value(std::size_t index, std::size_t j) {
  // The sum is reduced to 0..999 and centred, so values run from -500/1024 to 499/1024. Dividing
  // by a power of two makes them exact in a float, which is why the tests can compare with
  // equality. For index 2 and j 101 the remainder is 163, giving -337/1024.
  return static_cast<float>((static_cast<double>((index * 31 + j) % 1000) - 500) / 1024);
}

Result<CoreOpenAIEmbeddingsResponse> embed(const std::string& base_url, bool decode_while_arriving,
                                           std::uint32_t dimensions) {
  auto core = ZorvaneClientCore::make(base_url, std::string{"key"}, 2);
  if (!core) return std::move(core).error();
  EmbedArgs args;
  for (int i = 0; i < 300; ++i) args.input.push_back("text " + std::to_string(i));
  args.dimensions = dimensions;
  args.settings.batch_size = 100;
  args.settings.max_concurrent_requests = 3;
  args.hooks.decode_while_arriving = decode_while_arriving;
  return zorvane::testing::block_on(
      ZorvaneClientCore::process_embeddings_requests(*core, std::move(args)));
}

// Rows taken out of each answer where it was decoded, as embedVectors takes them: into one
// matrix, many batches at once.
struct TakenRows {
  static constexpr std::size_t kTexts = 600;
  static constexpr std::size_t kBatch = 50;
  static constexpr std::size_t kDimensions = 1024;
  // Sized in full before the call starts: batches write disjoint rows through plain iterators with
  // no lock, so it must not be resized while a call runs.
  std::vector<float> matrix = std::vector<float>(kTexts * kDimensions);
  // One counter per batch, 600 / 50 = 12. They are atomic because callbacks for different batches
  // may overlap.
  std::vector<std::atomic<int>> seen = std::vector<std::atomic<int>>(kTexts / kBatch);
};

Result<CoreOpenAIEmbeddingsResponse> embed_taking_rows(const std::string& base_url,
                                                       std::shared_ptr<TakenRows> taken,
                                                       std::size_t failing_batch) {
  auto core = ZorvaneClientCore::make(base_url, std::string{"key"}, 2);
  if (!core) return std::move(core).error();
  EmbedArgs args;
  for (std::size_t i = 0; i < TakenRows::kTexts; ++i) args.input.push_back("t" + std::to_string(i));
  args.dimensions = TakenRows::kDimensions;
  args.settings.batch_size = TakenRows::kBatch;
  args.settings.max_concurrent_requests = 6;
  args.hooks.decode_while_arriving = true;
  args.hooks.on_decoded = [taken, failing_batch](CoreOpenAIEmbeddingsResponse& answer,
                                                 std::size_t batch_index) -> Result<Unit> {
    taken->seen[batch_index].fetch_add(1);
    if (batch_index == failing_batch) return ClientError::serialization("rows refused");
    for (const CoreOpenAIEmbeddingData& item : answer.data) {
      const auto& row = std::get<FloatVector>(item.embedding);
      std::copy(row.begin(), row.end(), taken->matrix.begin() + item.index * row.size());
    }
    answer.data.clear();
    return Unit{};
  };
  return zorvane::testing::block_on(
      ZorvaneClientCore::process_embeddings_requests(*core, std::move(args)));
}

}  // namespace

TEST(EmbeddingsDecodedWhileArriving, RowsAreTakenWhereDecodedOncePerBatchAndShifted) {
  zorvane::testing::HttpPeer peer;
  auto taken = std::make_shared<TakenRows>();
  Result<CoreOpenAIEmbeddingsResponse> result =
      embed_taking_rows(peer.url(""), taken, TakenRows::kTexts);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->data.empty());  // all taken; the call folds what is left
  // Usage must survive the callback emptying data: twelve answers of 50 add up to 600.
  EXPECT_EQ(result->usage.prompt_tokens, TakenRows::kTexts);
  for (const auto& count : taken->seen) EXPECT_EQ(count.load(), 1);
  for (std::size_t i = 0; i < TakenRows::kTexts; ++i)
    for (std::size_t j = 0; j < TakenRows::kDimensions; j += 101)
      ASSERT_EQ(taken->matrix[i * TakenRows::kDimensions + j], peer_value(i % TakenRows::kBatch, j))
          << "text " << i;
}

TEST(EmbeddingsDecodedWhileArriving, ARefusalWhereDecodedFailsTheCallAndIsNotRetried) {
  zorvane::testing::HttpPeer peer;
  auto taken = std::make_shared<TakenRows>();
  Result<CoreOpenAIEmbeddingsResponse> result = embed_taking_rows(peer.url(""), taken, 3);
  ASSERT_FALSE(result);
  // Searched for as a substring, so text added around the callback's message does not matter.
  EXPECT_NE(result.error().message().find("rows refused"), std::string::npos)
      << result.error().message();
  EXPECT_EQ(taken->seen[3].load(), 1);
}

// The answer's coding crosses with its bytes and is undone on the decoding shard: the same rows,
// and what cannot be undone fails as it does where the connection undoes it, in the coding's
// words or at the limit (a bomb of zeros, which is no JSON either: the limit is named).
TEST(EmbeddingsDecodedWhileArriving, UndoesTheCodingWhereItDecodes) {
  zorvane::testing::HttpPeer peer;
  Result<CoreOpenAIEmbeddingsResponse> plain = embed(peer.url(""), false, 1024);
  ASSERT_TRUE(plain) << plain.error().message();
  for (const char* coding : {"zstd", "gzip", "gzip-zstd"}) {
    SCOPED_TRACE(coding);
    const std::string base = peer.url(std::string{"/coded-"} + coding);
    Result<CoreOpenAIEmbeddingsResponse> streamed = embed(base, true, 1024);
    ASSERT_TRUE(streamed) << streamed.error().message();
    ASSERT_EQ(streamed->data.size(), plain->data.size());
    for (std::size_t i = 0; i < plain->data.size(); ++i)
      ASSERT_EQ(streamed->data[i].embedding, plain->data[i].embedding) << "row " << i;
  }
  struct Refusal {
    const char* coding;
    const char* cause;
  };
  for (const Refusal& k : {Refusal{"gzip-bad", "gzip: incorrect data check"},
                           Refusal{"gzip-cut", "gzip: the body ended before"},
                           Refusal{"zstd-bomb", "response body exceeds the limit of 256 MiB"}}) {
    SCOPED_TRACE(k.coding);
    for (const bool while_arriving : {false, true}) {
      Result<CoreOpenAIEmbeddingsResponse> refused =
          embed(peer.url(std::string{"/coded-"} + k.coding), while_arriving, 8);
      ASSERT_FALSE(refused);
      const std::string message = refused.error().message();
      EXPECT_EQ(message.rfind("Failed to parse response JSON: error decoding response body: "
                              "error sending request for url (",
                              0),
                0u)
          << message;
      EXPECT_NE(message.find(std::string{"\n  caused by: "} + k.cause), std::string::npos)
          << message;
    }
  }
}

TEST(EmbeddingsDecodedWhileArriving, GivesTheRowsTheBufferedReaderGives) {
  zorvane::testing::HttpPeer peer;
  // 100 rows of 1024 values are about 1.2 MB of JSON: many pieces handed over. 3 values: one.
  for (std::uint32_t dimensions : {1024u, 3u}) {
    SCOPED_TRACE(dimensions);
    Result<CoreOpenAIEmbeddingsResponse> buffered = embed(peer.url(""), false, dimensions);
    Result<CoreOpenAIEmbeddingsResponse> streamed = embed(peer.url(""), true, dimensions);
    ASSERT_TRUE(buffered) << buffered.error().message();
    ASSERT_TRUE(streamed) << streamed.error().message();
    ASSERT_EQ(streamed->data.size(), 300u);
    EXPECT_EQ(streamed->model, "m");
    EXPECT_EQ(streamed->usage.prompt_tokens, 300u);
    for (std::size_t i = 0; i < 300; ++i) {
      // Checks input order and the shift together: row 100 comes first in the second answer, yet
      // must carry index 100.
      ASSERT_EQ(streamed->data[i].index, i);
      const auto& row = std::get<FloatVector>(streamed->data[i].embedding);
      // Must hold before the loop below reads row[j].
      ASSERT_EQ(row.size(), dimensions);
      // Each batch's answer numbers its rows from 0.
      for (std::size_t j = 0; j < dimensions; j += 97) ASSERT_EQ(row[j], peer_value(i % 100, j));
      // The loop above samples every 97th value against the formula; this compares the whole row
      // with the buffered one.
      ASSERT_EQ(streamed->data[i].embedding, buffered->data[i].embedding);
    }
  }
}
