#include "zorvane/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace zorvane;

namespace {

// Fails each send without any I/O. The last two flags of the failure are timeout and connection,
// in that order, so the core sees a failed connection and not a timeout.
class NoClient : public HttpClient {
 public:
  asio::awaitable<Result<HttpResponse, TransportFailure>> send(PreparedRequest) override {
    co_return TransportFailure{"not connected", {}, false, true};
  }
  Executor executor() const override { return runtime().executor(0); }
};

// The counters start at the given numbers with no guard behind them, so a pool can look loaded
// without a request in flight. Each entry gets its own client, which lets chosen_entry tell
// entries apart by pointer.
HttpClientWrapper pool_with_counts(const std::vector<std::size_t>& counts) {
  auto entries = std::make_shared<std::vector<HttpClientWrapper::Entry>>();
  for (std::size_t c : counts)
    entries->push_back(
        {std::make_shared<std::atomic<std::size_t>>(c), std::make_shared<NoClient>()});
  return HttpClientWrapper{HttpClientWrapper::Pool{entries}};
}

std::size_t chosen_entry(const HttpClientWrapper& wrapper,
                         const std::pair<std::shared_ptr<HttpClient>, ClientGuard>& taken) {
  const auto& entries = **wrapper.pool();
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].client == taken.first) return i;
  return SIZE_MAX;
}

// Sets or clears the two key variables for one test.
class KeyEnvironment {
 public:
  // Null removes a variable, while an empty string sets it to empty: the lookup tells the two
  // apart. The destructor leaves both unset, so a case cannot see the values of the one before it.
  KeyEnvironment(const char* kestrix, const char* openai) {
    set("KESTRIX_API_KEY", kestrix);
    set("OPENAI_API_KEY", openai);
  }
  ~KeyEnvironment() {
    unsetenv("KESTRIX_API_KEY");
    unsetenv("OPENAI_API_KEY");
  }

 private:
  static void set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
};

}  // namespace

// An entry is light below 8 in use, and the first light one wins even when later ones are idle:
// with counts 8, 7, 0, 0 and so on, entry 1 is taken. When none is light the smallest count
// decides: entries 10 and 20 tie at 8 among 9s, and 10 comes first.
TEST(HttpClientWrapper, PrefersTheFirstLightEntryElseTheLeastLoaded) {
  struct Case {
    const char* why;
    std::vector<std::size_t> counts;
    std::size_t chosen;
  };
  std::vector<std::size_t> all_busy(64, 9);
  all_busy[10] = 8;
  all_busy[20] = 8;
  const Case cases[] = {
      {"all idle: the first", std::vector<std::size_t>(64, 0), 0},
      {"entry 0 at 8, entry 1 at 7",
       [] {
         std::vector<std::size_t> v(64, 0);
         v[0] = 8;
         v[1] = 7;
         return v;
       }(),
       1},
      {"all at 8 or more: least loaded, earliest on a tie", all_busy, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HttpClientWrapper wrapper = pool_with_counts(c.counts);
    auto taken = wrapper.get_client();
    std::size_t i = chosen_entry(wrapper, taken);
    EXPECT_EQ(i, c.chosen);
    // The guard in `taken` is still alive here, so the chosen counter stands one above its start,
    // such as 8 after 7.
    EXPECT_EQ((**wrapper.pool())[i].in_use->load(), c.counts[i] + 1);
  }
}

// Of the 600 clients, 64 times 8 = 512 fill the entries to 8 one after another. The other 88 go to
// the least loaded: 64 bring each entry to 9, and 24 bring entries 0 to 23 to 10. Entry 24 is then
// the earliest left at 9.
TEST(HttpClientWrapper, GuardsGiveEveryCounterBack) {
  HttpClientWrapper wrapper = pool_with_counts(std::vector<std::size_t>(64, 0));
  {
    std::vector<std::pair<std::shared_ptr<HttpClient>, ClientGuard>> taken;
    for (int i = 0; i < 600; ++i) taken.push_back(wrapper.get_client());
    std::size_t total = 0;
    for (const auto& entry : **wrapper.pool()) {
      EXPECT_GE(entry.in_use->load(), 9u);  // 600 spread over 64 entries
      total += entry.in_use->load();
    }
    EXPECT_EQ(total, 600u);
    HttpClientWrapper copy = wrapper;  // shares the same entries
    auto one_more = copy.get_client();
    // Taken through the copy, counted on the original: the earliest of the entries at 9.
    const std::size_t i = chosen_entry(wrapper, one_more);
    ASSERT_EQ(i, 24u);
    EXPECT_EQ((**wrapper.pool())[i].in_use->load(), 10u);
  }
  // The vector of guards and the copy's guard both died with the block above, so each counter must
  // be back at zero.
  for (const auto& entry : **wrapper.pool()) EXPECT_EQ(entry.in_use->load(), 0u);
}

// An argument that is present ends the search, even if empty; then comes KESTRIX_API_KEY, then
// OPENAI_API_KEY. A variable set to the empty string counts as found, but one that is not valid
// UTF-8 is passed over.
TEST(GetApiKey, ArgumentThenKestrixThenOpenai) {
  struct Case {
    const char* why;
    std::optional<std::string> argument;
    const char* kestrix;
    const char* openai;
    std::optional<std::string> key;  // none: the missing-key error
  };
  const Case cases[] = {
      {"argument wins, even empty", "", "env", "env2", ""},
      {"kestrix", std::nullopt, "k1", "o1", "k1"},
      {"empty kestrix counts", std::nullopt, "", "o1", ""},
      {"openai as fallback", std::nullopt, nullptr, "o1", "o1"},
      {"invalid UTF-8 counts as unset", std::nullopt, "\xff\xfe", "o1", "o1"},
      {"nothing", std::nullopt, nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    KeyEnvironment env{c.kestrix, c.openai};
    Result<std::string> key = ZorvaneClientCore::get_api_key(c.argument);
    if (c.key) {
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, *c.key);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().kind(), ErrorKind::InvalidParameter);
      EXPECT_EQ(key.error().message(),
                "API key not provided and no environment variable `KESTRIX_API_KEY` found");
    }
  }
}

TEST(ZorvaneClientCoreMake, RefusesUserInformationInTheBaseUrlWithoutQuotingIt) {
  for (const char* url :
       {"http://user:hunter2pw@127.0.0.1:1", "https://hunter2pw@h/v1", "http:user:hunter2pw@h"}) {
    SCOPED_TRACE(url);
    auto core = ZorvaneClientCore::make(url, std::string{"key"}, 2);
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_EQ(core.error().message().find("hunter2pw"), std::string::npos);
    EXPECT_NE(core.error().message().find("user information"), std::string::npos);
  }
  EXPECT_TRUE(ZorvaneClientCore::make("http://127.0.0.1:1/v1?to=a@b", std::string{"key"}, 2));
}

// The host is sought as plain text in the whole URL, so one in a query string counts, while one in
// upper case does not. The last URL names two such hosts and still gets a single warning.
TEST(SlowBaseUrlWarning, MatchesCaseSensitiveSubstringsAnywhereOnce) {
  EXPECT_FALSE(slow_base_url_warning("http://127.0.0.1:8080"));
  EXPECT_FALSE(slow_base_url_warning("https://API.OPENAI.COM/v1"));
  auto warning = slow_base_url_warning("http://proxy.local/?to=api.openai.com&also=api.groq.com");
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning,
            "Warning: Using http://proxy.local/?to=api.openai.com&also=api.groq.com as the "
            "base URL might be slow. Consider using api.kestrix.ai instead.\n");
}

#include <stdexcept>

#include "client/engine.hpp"
#include "support/scripted_client.hpp"

namespace {

// Never answers: counts the requests sent and those abandoned (its wait cut short).
class HangingClient : public HttpClient {
 public:
  asio::awaitable<Result<HttpResponse, TransportFailure>> send(PreparedRequest) override {
    sent.fetch_add(1);
    // sleep_for yields false when its wait is cut short. A minute is far longer than the polling
    // below, so a request counts as abandoned through cancellation and not through the timer
    // running out.
    if (!co_await sleep_for(std::chrono::seconds{60})) abandoned.fetch_add(1);
    co_return TransportFailure{"no answer", {}, false, true};
  }
  Executor executor() const override { return runtime().executor(0); }
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> abandoned{0};
};

}  // namespace

TEST(CallControl, AnAbortFromAnotherThreadAbandonsTheCallAndItsRequestsAtOnce) {
  for (bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "aborted before the call" : "aborted with requests out");
    auto hanging = std::make_shared<HangingClient>();
    auto entries = std::make_shared<std::vector<HttpClientWrapper::Entry>>();
    entries->push_back({std::make_shared<std::atomic<std::size_t>>(0), hanging});
    auto core = std::make_shared<const ZorvaneClientCore>(
        HttpClientWrapper{HttpClientWrapper::Pool{entries}}, "key",
        std::make_shared<const std::string>("http://127.0.0.1:1"));
    auto control = std::make_shared<CallControl>();
    if (before_start) control->abort();
    std::thread aborter{[&] {
      for (int i = 0; i < 1000 && !before_start && hanging->sent.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
      control->abort();
    }};
    EmbedArgs args;
    args.input = std::vector<std::string>(10, "text");
    args.settings.batch_size = 1;
    args.settings.max_concurrent_requests = 3;
    args.hooks.control = control;
    auto result = zorvane::testing::block_on(
        ZorvaneClientCore::process_embeddings_requests(core, std::move(args)));
    aborter.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancellation);
    EXPECT_EQ(result.error().message(), "The call was aborted");
    for (int i = 0; i < 1000 && hanging->abandoned.load() < hanging->sent.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds{5});
    EXPECT_EQ(hanging->sent.load(), before_start ? 0u : 3u);
    EXPECT_EQ(hanging->abandoned.load(), hanging->sent.load());
    EXPECT_EQ(entries->front().in_use->load(), 0u);
  }
}

TEST(CallControl, AnAutoCallSendsTheLimitersFirstCountAndAFixedOneItsOwn) {
  struct Case {
    bool concurrency_auto;
    std::size_t setting;
    std::size_t sent;
  };
  for (Case c :
       {Case{true, 256, ConcurrencyLimiter::kInitialLimit}, Case{true, 2, 2}, Case{false, 6, 6}}) {
    SCOPED_TRACE(c.setting);
    auto hanging = std::make_shared<HangingClient>();
    auto entries = std::make_shared<std::vector<HttpClientWrapper::Entry>>();
    entries->push_back({std::make_shared<std::atomic<std::size_t>>(0), hanging});
    auto core = std::make_shared<const ZorvaneClientCore>(
        HttpClientWrapper{HttpClientWrapper::Pool{entries}}, "key",
        std::make_shared<const std::string>("http://127.0.0.1:1"));
    auto control = std::make_shared<CallControl>();
    std::thread aborter{[&] {
      // No answer ever comes: the count sent is what the call let out at its start.
      for (int i = 0; i < 1000 && hanging->sent.load() < c.sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
      std::this_thread::sleep_for(std::chrono::milliseconds{50});
      control->abort();
    }};
    EmbedArgs args;
    args.input = std::vector<std::string>(20, "text");
    args.settings.batch_size = 1;
    args.settings.max_concurrent_requests = c.setting;
    args.settings.concurrency_auto = c.concurrency_auto;
    args.hooks.control = control;
    auto result = zorvane::testing::block_on(
        ZorvaneClientCore::process_embeddings_requests(core, std::move(args)));
    aborter.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(hanging->sent.load(), c.sent);
    const ConcurrencyHistory history = control->concurrency();
    EXPECT_EQ(history.final, c.sent);
    EXPECT_EQ(history.max, c.sent);
  }
}

namespace {

// A core whose 64 pooled clients all fail to connect.
std::shared_ptr<const ZorvaneClientCore> unreachable_core() {
  return std::make_shared<const ZorvaneClientCore>(
      pool_with_counts(std::vector<std::size_t>(64, 0)), "key",
      std::make_shared<const std::string>("http://127.0.0.1:1"));
}

// The pooled clients still taken once abandoned workers have had up to 5 s to unwind.
std::size_t clients_held_after_unwinding(const ZorvaneClientCore& core) {
  auto held = [&] {
    std::size_t total = 0;
    for (const auto& entry : **core.http_client_wrapper().pool()) total += entry.in_use->load();
    return total;
  };
  for (int i = 0; i < 1000 && held() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  return held();
}

struct UnwritableRequest {
  RequestTexts texts;
};
// The engine turns a request into its body with write_json inside a worker, so this overload makes
// the worker throw before anything is sent.
std::string write_json(const UnwritableRequest&) { throw std::runtime_error("cannot write body"); }

}  // namespace

TEST(BatchedEngine, AWorkerThatThrowsFailsTheCallAsPanicked) {
  auto core = unreachable_core();
  auto body =
      [](std::shared_ptr<const ZorvaneClientCore> core) -> asio::awaitable<Result<std::size_t>> {
    auto config =
        RequestProcessingConfig::make(4, 2, *core->base_url(), std::nullopt, std::nullopt, 5.0);
    std::vector<Batch> batches = {{"a", "b"}, {"c"}};
    auto build = [](RequestTexts texts) { return UnwritableRequest{std::move(texts)}; };
    auto result = co_await detail::process_batched_requests<UnwritableRequest, RerankAnswer>(
        core, detail::BatchSource{std::move(batches)}, *config,
        std::make_shared<const std::string>("http://127.0.0.1:1/x"), build);
    if (result) co_return std::size_t{0};
    co_return std::move(result).error();
  };
  Result<std::size_t> result = zorvane::testing::block_on(body(core));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Network);
  EXPECT_EQ(result.error().message(), "Task panicked: cannot write body");
  // The call returns at the first failure; the other worker gives its client back as it unwinds.
  EXPECT_EQ(clients_held_after_unwinding(*core), 0u);
}

TEST(BatchedEngine, AnEmptyListOfBatchesCombinesNothing) {
  auto core = unreachable_core();
  auto body = [](std::shared_ptr<const ZorvaneClientCore> core)
      -> asio::awaitable<Result<detail::EngineResult<CoreOpenAIEmbeddingsResponse>>> {
    auto config = RequestProcessingConfig::make(4, 2, *core->base_url(), 1.0, std::nullopt, 5.0);
    auto build = [](RequestTexts texts) {
      return CoreOpenAIEmbeddingsRequest{std::move(texts), "m", {}, {}, {}};
    };
    co_return co_await detail::process_batched_requests<CoreOpenAIEmbeddingsRequest,
                                                        CoreOpenAIEmbeddingsResponse>(
        core, detail::BatchSource{std::vector<Batch>{}}, *config,
        std::make_shared<const std::string>("http://127.0.0.1:1/x"), build);
  };
  auto result = zorvane::testing::block_on(body(core));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->answer.object, "list");
  EXPECT_TRUE(result->answer.data.empty());
  EXPECT_TRUE(result->timings.request_durations.empty());
}

// The first chunk is one batch, or everything if that is less: 300 by 128 starts with 128, 1 by
// 128 with 1. Only the last chunk may end in a part batch, so no batch straddles two chunks.
TEST(TextFeed, ChunksAreWholeBatchesStartingWithOne) {
  struct Case {
    std::size_t total, batch;
  };
  for (Case c :
       {Case{1, 128}, Case{300, 128}, Case{32768, 128}, Case{5000, 1}, Case{100000, 1000}}) {
    SCOPED_TRACE(std::to_string(c.total) + " by " + std::to_string(c.batch));
    TextFeed feed{c.total, c.batch};
    std::vector<std::size_t> chunks;
    // The step is the chunk the body has just pushed. A chunk of zero would never advance, hence
    // the ASSERT inside the loop.
    for (std::size_t sent = 0; sent < c.total; sent += chunks.back()) {
      chunks.push_back(feed.next_chunk(sent));
      ASSERT_GT(chunks.back(), 0u);
    }
    EXPECT_EQ(chunks.front(), std::min(c.total, c.batch));
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i] % c.batch, 0u) << i;
  }
}

// The feed announces 1000 texts but delivers only its first chunk, ten of them, and then fails.
// The call must end with the feed's error and not with the "not connected" of its clients.
TEST(TextFeed, AReaderThatFailsAbandonsTheCallAndItsRequests) {
  auto core = unreachable_core();
  auto feed = std::make_shared<TextFeed>(1000, 10);
  std::thread reader{[feed] {
    PackedTexts first;
    first.reserve_more(100);
    for (std::size_t i = 0; i < feed->next_chunk(0); ++i) {
      // Each text is one byte, written just after the bytes used so far; recording its end offset
      // then moves that mark, so the ends run 1, 2, 3 up to 10, within the 100 bytes reserved.
      first.bytes[first.used()] = 'a';
      first.ends.push_back(first.used() + 1);
    }
    feed->send(std::move(first));
    std::this_thread::sleep_for(std::chrono::milliseconds{20});  // its requests are out by now
    feed->fail();
  }};
  RerankArgs args;
  args.texts_feed = feed;
  args.settings.batch_size = 10;
  auto result =
      zorvane::testing::block_on(ZorvaneClientCore::process_rerank_requests(core, std::move(args)));
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidParameter);
  EXPECT_EQ(result.error().message(), "The texts could not all be read");
  EXPECT_EQ(clients_held_after_unwinding(*core), 0u);
}
