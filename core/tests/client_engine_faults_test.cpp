// The fail-count matrix of the batched engine: one embeddings call over fed texts, run once clean
// to count its steps (chunks fed, attempts sent, hooks called), then once for each step with that
// step failing. Every run must end with that step's failure, or recover where a retry rule
// applies, end once, give back every client and free all it made, and never hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_client.hpp"
#include "zorvane/client.hpp"

using namespace zorvane;

namespace {

constexpr std::size_t kTexts = 10;
constexpr std::size_t kBatch = 2;
constexpr std::size_t kBatches = kTexts / kBatch;
constexpr std::size_t kDimensions = 3;

enum class Event : std::size_t { chunk_fed, attempt, decoded_hook, collected_hook, count };

const char* name_of(Event event) {
  switch (event) {
    case Event::chunk_fed: return "chunk fed";
    case Event::attempt: return "attempt sent";
    case Event::decoded_hook: return "on_decoded";
    case Event::collected_hook: return "on_batch";
    case Event::count: break;
  }
  return "?";
}

// How the chosen step fails. An attempt can fail in several ways; the other steps in one.
enum class Fault { none, fed_short, reset, busy, refused, broken_body, aborted, hook_error };
constexpr const char* kFaultNames[] = {"none", "reader fails", "reset", "503",
                                       "400",  "broken body",  "abort", "hook error"};

// Counts each kind of step as it happens, on whichever thread, and says which one fails.
struct Faults {
  std::array<std::atomic<std::size_t>, static_cast<std::size_t>(Event::count)> seen{};
  Event target_event = Event::count;
  std::size_t target_number = 0;  // 1-based, among the steps of `target_event`
  Fault fault = Fault::none;
  std::shared_ptr<CallControl> control;

  // True for the step that is to fail.
  bool step(Event event) {
    const std::size_t number = seen[static_cast<std::size_t>(event)].fetch_add(1) + 1;
    return event == target_event && number == target_number;
  }
  std::size_t count(Event event) const { return seen[static_cast<std::size_t>(event)].load(); }
};

// A row's values are its text's number: "t7" gives 7, 7.5, -7.
std::string answer_to(const JsonValue& request) {
  const JsonValue& input = request.at("input");
  std::string data;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const int number = std::stoi(input[i].get<std::string>().substr(1));
    if (i > 0) data += ',';
    data += R"({"object":"embedding","embedding":[)" + std::to_string(number) + "," +
            std::to_string(number) + ".5," + std::to_string(-number) + R"(],"index":)" +
            std::to_string(i) + "}";
  }
  const std::string tokens = std::to_string(input.size());
  return R"({"object":"list","data":[)" + data + R"(],"model":"m","usage":{"prompt_tokens":)" +
         tokens + R"(,"total_tokens":)" + tokens + "}}";
}

// The counting fault injector on the wire: answers each attempt after a short wait, feeding a
// request's decoder as the HTTP/2 client does, unless this attempt is the step that fails.
class FaultyClient : public HttpClient {
 public:
  explicit FaultyClient(std::shared_ptr<Faults> faults) : faults_{std::move(faults)} {}

  Executor executor() const override { return runtime().executor(0); }

  asio::awaitable<Result<HttpResponse, TransportFailure>> send(PreparedRequest request) override {
    in_flight_.fetch_add(1);
    struct Leave {
      std::atomic<int>& in_flight;
      ~Leave() { in_flight.fetch_sub(1); }
    } leave{in_flight_};
    const Fault fault = faults_->step(Event::attempt) ? faults_->fault : Fault::none;
    if (fault == Fault::aborted) faults_->control->abort();
    // An aborted call's attempt waits to be abandoned: answering would race the abort.
    const auto wait =
        fault == Fault::aborted ? std::chrono::milliseconds{60'000} : std::chrono::milliseconds{1};
    if (!co_await sleep_for(wait)) co_return TransportFailure{"aborted", {}, false, false};
    if (fault == Fault::reset) co_return zorvane::testing::network_failure();
    HttpResponse response;
    response.status = fault == Fault::busy ? 503 : fault == Fault::refused ? 400 : 200;
    std::string body = response.status != 200 ? std::string{"refused"}
                       : fault == Fault::broken_body
                           ? std::string{R"({"object":"list","data":[{"object":)"}
                           : answer_to(JsonValue::parse(*request.body));
    if (response.status == 200 && request.make_decoder) {
      response.decoded = request.make_decoder();
      if (!response.decoded) co_return TransportFailure{"no decoder", {}, false, false};
      const std::size_t third = body.size() / 3 + 1;
      for (std::size_t at = 0; at < body.size(); at += third)
        response.decoded->feed(std::string_view{body}.substr(at, third));
    } else {
      response.body = std::move(body);
    }
    co_return response;
  }

  int in_flight() const { return in_flight_.load(); }

 private:
  std::shared_ptr<Faults> faults_;
  std::atomic<int> in_flight_{0};
};

// What the hooks hold: freed once nothing of the call is left.
struct Probe {
  std::shared_ptr<Faults> faults;
  std::array<std::atomic<int>, kBatches> decoded{};
  std::array<std::atomic<int>, kBatches> collected{};
  std::vector<float> matrix = std::vector<float>(kTexts * kDimensions);
};

Result<Unit> hook_step(Probe& probe, Event event, std::size_t batch_index) {
  if (probe.faults->step(event))
    return ClientError::serialization("hook refused batch " + std::to_string(batch_index));
  return Unit{};
}

// The call kinds the engine serves: embed's items sent ahead as batches are collected, and
// embedVectors' rows placed where decoded, as their bytes arrive.
struct Shape {
  const char* name;
  bool rows_where_decoded;
};

CallHooks<CoreOpenAIEmbeddingsResponse> hooks_for(const Shape& shape,
                                                  std::shared_ptr<Probe> probe) {
  CallHooks<CoreOpenAIEmbeddingsResponse> hooks;
  hooks.control = probe->faults->control;
  if (shape.rows_where_decoded) {
    hooks.decode_while_arriving = true;
    hooks.on_decoded = [probe](CoreOpenAIEmbeddingsResponse& answer,
                               std::size_t batch_index) -> Result<Unit> {
      probe->decoded[batch_index].fetch_add(1);
      if (Result<Unit> go = hook_step(*probe, Event::decoded_hook, batch_index); !go) return go;
      for (const CoreOpenAIEmbeddingData& item : answer.data) {
        const auto& row = std::get<FloatVector>(item.embedding);
        std::copy(row.begin(), row.end(), probe->matrix.begin() + item.index * kDimensions);
      }
      answer.data.clear();
      return Unit{};
    };
  } else {
    hooks.on_batch = [probe](CoreOpenAIEmbeddingsResponse&,
                             std::size_t batch_index) -> Result<Unit> {
      probe->collected[batch_index].fetch_add(1);
      return hook_step(*probe, Event::collected_hook, batch_index);
    };
  }
  return hooks;
}

// The texts, fed from another thread in the chunks the binding sends; the chunk that is the
// failing step is replaced by the reader's failure.
void feed_texts(TextFeed& feed, Faults& faults) {
  for (std::size_t sent = 0; sent < feed.total();) {
    if (faults.step(Event::chunk_fed)) return feed.fail();
    const std::size_t count = feed.next_chunk(sent);
    PackedTexts chunk;
    for (std::size_t i = sent; i < sent + count; ++i) {
      const std::string text = "t" + std::to_string(i);
      chunk.reserve_more(text.size());
      std::copy(text.begin(), text.end(), chunk.bytes.get() + chunk.used());
      chunk.ends.push_back(chunk.used() + text.size());
    }
    feed.send(std::move(chunk));
    sent += count;
  }
}

struct CallRun {
  Result<CoreOpenAIEmbeddingsResponse> result = ClientError::network("not run");
  std::shared_ptr<Probe> probe;
  std::size_t attempts = 0;
};

asio::awaitable<Result<CoreOpenAIEmbeddingsResponse>> counting_ends(
    asio::awaitable<Result<CoreOpenAIEmbeddingsResponse>> call,
    std::shared_ptr<std::atomic<int>> ends) {
  Result<CoreOpenAIEmbeddingsResponse> result = co_await std::move(call);
  ends->fetch_add(1);
  co_return result;
}

// Polls `done` for up to 5 s: abandoned workers unwind on their own threads.
template <class Done>
bool settles(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  return done();
}

// One call with `faults` set; checks what every run must leave behind, whatever its outcome.
CallRun run_call(const Shape& shape, std::shared_ptr<Faults> faults, const std::string& step) {
  faults->control = std::make_shared<CallControl>();
  auto client = std::make_shared<FaultyClient>(faults);
  auto entries = std::make_shared<std::vector<HttpClientWrapper::Entry>>();
  entries->push_back({std::make_shared<std::atomic<std::size_t>>(0), client});
  auto core = std::make_shared<const ZorvaneClientCore>(
      HttpClientWrapper{HttpClientWrapper::Pool{entries}}, "key",
      std::make_shared<const std::string>("http://127.0.0.1:1"));
  auto feed = std::make_shared<TextFeed>(kTexts, kBatch);
  std::weak_ptr<TextFeed> feed_left = feed;

  CallRun run;
  run.probe = std::make_shared<Probe>();
  run.probe->faults = faults;
  EmbedArgs args;
  args.input_feed = feed;
  args.dimensions = kDimensions;
  args.settings.batch_size = kBatch;
  args.settings.max_concurrent_requests = 2;
  args.hooks = hooks_for(shape, run.probe);

  auto ends = std::make_shared<std::atomic<int>>(0);
  auto settled = std::make_shared<std::promise<Result<CoreOpenAIEmbeddingsResponse>>>();
  std::future<Result<CoreOpenAIEmbeddingsResponse>> outcome = settled->get_future();
  std::thread reader{[feed = std::move(feed), faults] { feed_texts(*feed, *faults); }};
  std::thread waiter{[&, settled] {
    settled->set_value(zorvane::testing::block_on(counting_ends(
        ZorvaneClientCore::process_embeddings_requests(core, std::move(args)), ends)));
  }};
  if (outcome.wait_for(std::chrono::seconds{60}) != std::future_status::ready) {
    // The call holds this frame's objects: nothing can be checked or freed safely.
    std::fprintf(stderr, "%s, %s: the call never ended\n", shape.name, step.c_str());
    std::abort();
  }
  waiter.join();
  reader.join();
  run.result = outcome.get();
  run.attempts = faults->count(Event::attempt);

  EXPECT_TRUE(settles([&] { return client->in_flight() == 0; })) << "attempts still running";
  EXPECT_TRUE(settles([&] { return entries->front().in_use->load() == 0; }))
      << "a client was not given back";
  EXPECT_TRUE(settles([&] { return run.probe.use_count() == 1; }))
      << "a worker still holds the call's hooks";
  EXPECT_TRUE(settles([&] { return feed_left.expired(); })) << "the feed was not freed";
  EXPECT_EQ(ends->load(), 1);
  return run;
}

// The rows of a whole call, wherever the shape left them: in the answer or in the matrix.
void expect_every_row(const Shape& shape, const CallRun& run) {
  for (std::size_t batch = 0; batch < kBatches; ++batch) {
    if (shape.rows_where_decoded)
      EXPECT_EQ(run.probe->decoded[batch].load(), 1) << "batch " << batch;
    else
      EXPECT_EQ(run.probe->collected[batch].load(), 1) << "batch " << batch;
  }
  for (std::size_t i = 0; i < kTexts; ++i) {
    float first;
    if (shape.rows_where_decoded) {
      first = run.probe->matrix[i * kDimensions];
    } else {
      ASSERT_EQ(run.result->data.size(), kTexts);
      ASSERT_EQ(run.result->data[i].index, i);
      first = std::get<FloatVector>(run.result->data[i].embedding).at(0);
    }
    EXPECT_EQ(first, static_cast<float>(i)) << "text " << i;
  }
  EXPECT_EQ(run.result->usage.prompt_tokens, kTexts);
}

struct Expected {
  std::optional<ErrorKind> kind;  // none: the call recovers
  std::string message;            // a part of the error's message
};

Expected expected_of(Fault fault) {
  switch (fault) {
    case Fault::fed_short: return {ErrorKind::InvalidParameter, "The texts could not all be read"};
    case Fault::reset:
    case Fault::busy: return {std::nullopt, ""};
    case Fault::refused: return {ErrorKind::Http, "status 400"};
    case Fault::broken_body: return {ErrorKind::Serialization, "Failed to parse response JSON"};
    case Fault::aborted: return {ErrorKind::Cancellation, "The call was aborted"};
    case Fault::hook_error: return {ErrorKind::Serialization, "hook refused batch"};
    case Fault::none: break;
  }
  return {std::nullopt, ""};
}

std::vector<Fault> faults_of(Event event) {
  switch (event) {
    case Event::chunk_fed: return {Fault::fed_short};
    case Event::attempt:
      return {Fault::reset, Fault::busy, Fault::refused, Fault::broken_body, Fault::aborted};
    case Event::decoded_hook:
    case Event::collected_hook: return {Fault::hook_error};
    case Event::count: break;
  }
  return {};
}

}  // namespace

TEST(BatchedEngineFaults, EveryStepOfACallFailsItOrIsRetriedAndNothingIsLeftBehind) {
  const Shape shapes[] = {{"items at collection", false}, {"rows where decoded", true}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const CallRun clean = run_call(shape, std::make_shared<Faults>(), "no fault");
    ASSERT_TRUE(clean.result) << clean.result.error().message();
    expect_every_row(shape, clean);
    const std::size_t hooks = shape.rows_where_decoded ? kBatches : 0;
    const std::array<std::size_t, static_cast<std::size_t>(Event::count)> steps = {
        clean.probe->faults->count(Event::chunk_fed), clean.attempts,
        clean.probe->faults->count(Event::decoded_hook),
        clean.probe->faults->count(Event::collected_hook)};
    // 10 texts by 2: chunks of 2, 2, 4 and 2 texts; one attempt and one hook call per batch.
    ASSERT_EQ(steps, (std::array<std::size_t, 4>{4, kBatches, hooks, kBatches - hooks}));

    std::size_t step_number = 0;
    for (std::size_t e = 0; e < steps.size(); ++e) {
      const Event event = static_cast<Event>(e);
      for (std::size_t number = 1; number <= steps[e]; ++number) {
        ++step_number;
        for (Fault fault : faults_of(event)) {
          const std::string step = "step " + std::to_string(step_number) + ": " + name_of(event) +
                                   " #" + std::to_string(number) + ", " +
                                   kFaultNames[static_cast<int>(fault)];
          SCOPED_TRACE(step);
          auto faults = std::make_shared<Faults>();
          faults->target_event = event;
          faults->target_number = number;
          faults->fault = fault;
          const CallRun run = run_call(shape, faults, step);
          for (std::size_t b = 0; b < kBatches; ++b) {
            const int seen = shape.rows_where_decoded ? run.probe->decoded[b].load()
                                                      : run.probe->collected[b].load();
            EXPECT_LE(seen, 1) << "batch " << b << " seen twice";
          }
          const Expected expected = expected_of(fault);
          if (!expected.kind) {
            ASSERT_TRUE(run.result) << run.result.error().message();
            expect_every_row(shape, run);
            EXPECT_EQ(run.attempts, kBatches + 1);  // the failed attempt, once more
            continue;
          }
          ASSERT_FALSE(run.result);
          EXPECT_EQ(run.result.error().kind(), *expected.kind) << run.result.error().message();
          EXPECT_NE(run.result.error().message().find(expected.message), std::string::npos)
              << run.result.error().message();
          if (fault == Fault::refused || fault == Fault::broken_body || fault == Fault::hook_error)
            EXPECT_LE(run.attempts, kBatches) << "a refusal was retried";
        }
      }
    }
  }
}
