// embed, rerank and classify: validate, split, build the URL once, run the engine, stamp times.
#include "engine.hpp"

namespace zorvane {

namespace {

std::shared_ptr<const std::string> endpoint_url(const std::string& base_url,
                                                std::string_view path) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + path.size());
  url.append(base).append(path);
  return std::make_shared<const std::string>(std::move(url));
}

// Keeps the order of `durations`, which the engine indexes by batch, so entry 2 is the third
// batch's time whichever batch finished first.
std::vector<double> seconds_of(const std::vector<std::chrono::nanoseconds>& durations) {
  std::vector<double> seconds;
  seconds.reserve(durations.size());
  for (auto d : durations) seconds.push_back(duration_to_seconds(d));
  return seconds;
}

// Builds the call's config before any text is split: a setting that `make` refuses ends the call
// here, with nothing sent.
Result<RequestProcessingConfig> config_for(const ZorvaneClientCore& client,
                                           const BatchSettings& settings) {
  Result<RequestProcessingConfig> config = RequestProcessingConfig::make(
      settings.max_concurrent_requests, settings.batch_size, *client.base_url(),
      settings.hedge_delay, settings.max_chars_per_request, settings.timeout_s);
  if (!config) return config;
  config->set_accept_encoding(settings.accept_encoding);
  return std::move(*config).adapted(settings.concurrency_auto, settings.hedge_delay_auto);
}

// The record is where a call's times are held: the engine's measure goes in once, here.
template <class Record>
Record stamped(Record record, const CallTimings& timings) {
  // Counted from the engine's set-up to the last fold, so validation and the creation of the batch
  // source are not in it. Requests overlap, so the individual times may add up to more: two
  // batches of 0.2 s side by side take about 0.2 s in total.
  record.total_time = duration_to_seconds(timings.total);
  record.individual_request_times = seconds_of(timings.request_durations);
  return record;
}

}  // namespace

// `self` and `args` are taken by value, so the coroutine's frame owns them across every
// suspension.
asio::awaitable<Result<CoreOpenAIEmbeddingsResponse>>
ZorvaneClientCore::process_embeddings_requests(std::shared_ptr<const ZorvaneClientCore> self,
                                               EmbedArgs args) {
  // Must stay in this frame until the engine ends, since the engine takes the config by reference.
  auto config = config_for(*self, args.settings);
  if (!config) co_return std::move(config).error();
  auto batches =
      co_await detail::batch_source(std::move(args.input), std::move(args.input_feed), *config);
  if (!batches) co_return std::move(batches).error();
  auto url = endpoint_url(config->base_url(), "/v1/embeddings");

  // Called once per batch, so the captured settings are copied into each request and only the
  // texts are moved.
  auto build = [model = std::move(args.model), encoding_format = std::move(args.encoding_format),
                dimensions = args.dimensions, user = std::move(args.user)](RequestTexts texts) {
    return CoreOpenAIEmbeddingsRequest{std::move(texts), model, encoding_format, dimensions, user};
  };
  auto result = co_await detail::process_batched_requests<CoreOpenAIEmbeddingsRequest>(
      self, std::move(*batches), *config, std::move(url), std::move(build), std::move(args.hooks));
  if (!result) co_return std::move(result).error();
  co_return stamped(std::move(result->answer), result->timings);
}

asio::awaitable<Result<CoreRerankResponse>> ZorvaneClientCore::process_rerank_requests(
    std::shared_ptr<const ZorvaneClientCore> self, RerankArgs args) {
  auto config = config_for(*self, args.settings);
  if (!config) co_return std::move(config).error();
  auto batches =
      co_await detail::batch_source(std::move(args.texts), std::move(args.texts_feed), *config);
  if (!batches) co_return std::move(batches).error();
  auto url = endpoint_url(config->base_url(), "/rerank");

  // `query` is copied into every batch's request, as each batch is ranked on its own against the
  // same query.
  auto build = [query = std::move(args.query), raw_scores = args.raw_scores,
                return_text = args.return_text, truncate = args.truncate,
                direction = std::move(args.truncation_direction)](RequestTexts texts) {
    return CoreRerankRequest{query, raw_scores, return_text, std::move(texts), truncate, direction};
  };
  auto result = co_await detail::process_batched_requests<CoreRerankRequest>(
      self, std::move(*batches), *config, std::move(url), std::move(build), std::move(args.hooks));
  if (!result) co_return std::move(result).error();
  // The items already carry call-wide indices: item 3 of a batch whose first text is number 64
  // arrives here as 67.
  co_return stamped(CoreRerankResponse::make(std::move(result->answer)), result->timings);
}

asio::awaitable<Result<CoreClassificationResponse>> ZorvaneClientCore::process_classify_requests(
    std::shared_ptr<const ZorvaneClientCore> self, ClassifyArgs args) {
  auto config = config_for(*self, args.settings);
  if (!config) co_return std::move(config).error();
  auto batches =
      co_await detail::batch_source(std::move(args.inputs), std::move(args.inputs_feed), *config);
  if (!batches) co_return std::move(batches).error();
  auto url = endpoint_url(config->base_url(), "/predict");

  auto build = [raw_scores = args.raw_scores, truncate = args.truncate,
                direction = std::move(args.truncation_direction)](RequestTexts texts) {
    return CoreClassifyRequest{std::move(texts), raw_scores, truncate, direction};
  };
  // `ClassifyAnswer` is named because no hooks are passed from which it could be deduced.
  auto result = co_await detail::process_batched_requests<CoreClassifyRequest, ClassifyAnswer>(
      self, std::move(*batches), *config, std::move(url), std::move(build));
  if (!result) co_return std::move(result).error();
  // The engine folds the bare answers in batch order, and the response is made once from the
  // whole, so results follow the input order without an index.
  co_return stamped(CoreClassificationResponse::make(std::move(result->answer)), result->timings);
}

}  // namespace zorvane
