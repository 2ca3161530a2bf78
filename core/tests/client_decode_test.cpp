// Embeddings answers decoded as their bytes arrive: the same rows as the buffered reader gives,
// over a real HTTP/2 connection, with answers large enough to cross between shards in pieces.
// Under TSan this is the test of that hand-over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_peer.hpp"
#include "support/scripted_client.hpp"
#include "zorvane/client.hpp"

using namespace zorvane;

namespace {

// As embeddingValue in http_peer.js.
float peer_value(std::size_t index, std::size_t j) {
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
  args.decode_while_arriving = decode_while_arriving;
  return zorvane::testing::block_on(
      ZorvaneClientCore::process_embeddings_requests(*core, std::move(args)));
}

}  // namespace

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
      ASSERT_EQ(streamed->data[i].index, i);
      const auto& row = std::get<FloatVector>(streamed->data[i].embedding);
      ASSERT_EQ(row.size(), dimensions);
      // Each batch's answer numbers its rows from 0.
      for (std::size_t j = 0; j < dimensions; j += 97) ASSERT_EQ(row[j], peer_value(i % 100, j));
      ASSERT_EQ(streamed->data[i].embedding, buffered->data[i].embedding);
    }
  }
}
