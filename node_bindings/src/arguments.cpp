// One sentence shape for every bad argument: "`name` must be <what>, got <type>".
#include "arguments.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "errors.hpp"
#include "json_value.hpp"

namespace zorvane::bindings {
namespace {

// Null counts as not given, just like undefined, for every optional argument read through this.
bool is_absent(const Napi::Value& value) { return value.IsUndefined() || value.IsNull(); }

// Call it only after the settings are read. They still hold just what the caller gave, so the
// default batch size is filled in here for this decision.
void read_unless_fed(Napi::Env env, TextList& list, const OptionalBatchSettings& settings) {
  leave_unread_if_fed(env, list, settings.batch_size.value_or(defaults::kBatchSize),
                      settings.max_chars_per_request);
}

std::optional<std::uint32_t> read_optional_u32(Napi::Value value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  // Only the type is checked here. A value such as -1 does not fail but arrives as 4294967295.
  if (!value.IsNumber()) wrong_type(value, "napi_number_expected", name, "a number");
  // napi_get_value_uint32's conversion, wrapping included: the settings check sees the result.
  return value.As<Napi::Number>().Uint32Value();
}

// A count of the options API: a number holding an integer from `least` to 2^32 - 1, read exactly.
// Anything else, a fraction or 2^32 + 5 (which the positional methods' conversion wraps to 5),
// fails the call with InvalidArg; `range` is the count's documented range, for the message.
std::optional<std::uint32_t> read_optional_count(Napi::Value value, const char* name,
                                                 const char* range, std::uint32_t least,
                                                 std::optional<BindingError>& refused) {
  // An absent value and a refused one both return nullopt; only `refused` tells them apart, so
  // callers have to look at it before they use the defaults.
  if (is_absent(value)) return std::nullopt;
  if (!value.IsNumber()) wrong_type(value, "napi_number_expected", name, "a number");
  // Read as a double so that the checks see the number before any conversion. NaN fails both
  // comparisons, and 2.5 fails because trunc makes it 2.
  const double number = value.As<Napi::Number>().DoubleValue();
  if (number >= least && number <= 4294967295.0 && std::trunc(number) == number)
    return static_cast<std::uint32_t>(number);
  // The first refusal is kept and later ones are dropped. It is recorded, not thrown, so reading
  // goes on and a wrong type in a later option still throws ahead of it.
  if (!refused)
    refused = BindingError{"InvalidArg", std::string{name} + " must be an integer " + range +
                                             ", got " + value.ToString().Utf8Value()};
  return std::nullopt;
}

std::optional<double> read_optional_double(Napi::Value value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  if (!value.IsNumber()) wrong_type(value, "napi_number_expected", name, "a number");
  // No range check: NaN, infinities and negative numbers pass through to the caller.
  return value.As<Napi::Number>().DoubleValue();
}

std::vector<JsonValue> read_json_values(Napi::Value value, const char* name) {
  if (!value.IsArray()) wrong_type(value, "napi_array_expected", name, "an array");
  auto array = value.As<Napi::Array>();
  // The length is taken once. Reading an element can run a getter that changes the array, and the
  // loop bound must not move with it.
  std::uint32_t length = array.Length();
  std::vector<JsonValue> values;
  values.reserve(reservable(length));
  for (std::uint32_t i = 0; i < length; ++i)
    values.push_back(
        to_json_value(array.Get(i), std::string{name} + "[" + std::to_string(i) + "]"));
  return values;
}

// From position `first` on: concurrency, batch size, timeout, character budget, hedge delay.
OptionalBatchSettings read_batch_settings(const Napi::CallbackInfo& info, std::size_t first) {
  // Positions beyond the arguments passed read as undefined, so a shorter call just leaves the
  // remaining settings empty.
  OptionalBatchSettings settings;
  settings.max_concurrent_requests = read_optional_u32(info[first], "max_concurrent_requests");
  settings.batch_size = read_optional_u32(info[first + 1], "batch_size");
  settings.timeout_s = read_optional_double(info[first + 2], "timeout_s");
  settings.max_chars_per_request = read_optional_u32(info[first + 3], "max_chars_per_request");
  settings.hedge_delay = read_optional_double(info[first + 4], "hedge_delay");
  return settings;
}

// With absent options each property reads as undefined, so callers need no separate path for a
// missing object. Anything else must already be known to be an object, since the cast does not
// check it.
Napi::Value property(const Napi::Value& options, const char* name) {
  if (is_absent(options)) return options.Env().Undefined();
  return options.As<Napi::Object>().Get(name);
}

// An AbortSignal as Node's own APIs take one: anything with `aborted` and addEventListener.
napi_value read_optional_signal(Napi::Value value) {
  // A null handle stands for no signal. The handle returned otherwise is a plain napi_value, valid
  // only while the current handle scope is open.
  if (is_absent(value)) return nullptr;
  if (!value.IsObject() || !value.As<Napi::Object>().Get("addEventListener").IsFunction())
    wrong_type(value, "napi_object_expected", "signal", "an AbortSignal");
  return value;
}

napi_value read_optional_function(Napi::Value value, const char* name) {
  if (is_absent(value)) return nullptr;
  if (!value.IsFunction()) wrong_type(value, "napi_function_expected", name, "a function");
  return value;
}

}  // namespace

std::string read_text(Napi::Value value, const char* name) {
  if (!value.IsString()) wrong_type(value, "napi_string_expected", name, "a string");
  return utf8_of(value.Env(), value);
}

std::optional<bool> read_optional_bool(Napi::Value value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  if (!value.IsBoolean()) wrong_type(value, "napi_boolean_expected", name, "a boolean");
  return value.As<Napi::Boolean>().Value();
}

// An empty string counts as given and is returned as such; only undefined and null give nullopt.
std::optional<std::string> read_optional_text(Napi::Value value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  if (!value.IsString()) wrong_type(value, "napi_string_expected", name, "a string");
  return utf8_of(value.Env(), value);
}

// The readers run in argument order, so with several bad arguments the leftmost one is reported.
// The batch settings take positions 5 to 9.
EmbedCall read_embed_call(const Napi::CallbackInfo& info) {
  EmbedCall call;
  call.input = read_texts(info[0], "input");
  call.model = read_text(info[1], "model");
  call.encoding_format = read_optional_text(info[2], "encoding_format");
  call.dimensions = read_optional_u32(info[3], "dimensions");
  call.user = read_optional_text(info[4], "user");
  call.settings = read_batch_settings(info, 5);
  // Comes last because it depends on the batch size and the character budget just read.
  read_unless_fed(info.Env(), call.input, call.settings);
  return call;
}

RerankCall read_rerank_call(const Napi::CallbackInfo& info) {
  RerankCall call;
  call.query = read_text(info[0], "query");
  call.texts = read_texts(info[1], "texts");
  call.raw_scores = read_optional_bool(info[2], "raw_scores");
  call.return_text = read_optional_bool(info[3], "return_text");
  call.truncate = read_optional_bool(info[4], "truncate");
  call.truncation_direction = read_optional_text(info[5], "truncation_direction");
  // Positions 6 to 10, after the six arguments of the rerank itself.
  call.settings = read_batch_settings(info, 6);
  read_unless_fed(info.Env(), call.texts, call.settings);
  return call;
}

ClassifyCall read_classify_call(const Napi::CallbackInfo& info) {
  ClassifyCall call;
  call.inputs = read_texts(info[0], "inputs");
  call.raw_scores = read_optional_bool(info[1], "raw_scores");
  call.truncate = read_optional_bool(info[2], "truncate");
  call.truncation_direction = read_optional_text(info[3], "truncation_direction");
  // Positions 4 to 8; classify has no query or return_text before them.
  call.settings = read_batch_settings(info, 4);
  read_unless_fed(info.Env(), call.inputs, call.settings);
  return call;
}

BatchPostCall read_batch_post_call(const Napi::CallbackInfo& info) {
  BatchPostCall call;
  call.url_path = read_text(info[0], "url_path");
  call.payloads = read_json_values(info[1], "payloads");
  // Only concurrency and timeout exist here, so the shared batch settings reader, which expects
  // five positions in a row, is not used.
  call.max_concurrent_requests = read_optional_u32(info[2], "max_concurrent_requests");
  call.timeout_s = read_optional_double(info[3], "timeout_s");
  return call;
}

namespace {

// 'auto' is the one string a setting that takes it takes: another is the wrong type.
bool read_auto(Napi::Value value, const char* name, const char* expected) {
  // False means only that the value is no string. A string other than 'auto' does not return at
  // all, as wrong_type throws.
  if (!value.IsString()) return false;
  if (value.As<Napi::String>().Utf8Value() != "auto")
    wrong_type(value, "napi_number_expected", name, expected);
  return true;
}

// embedVectors' `out`: a Float32Array whose memory stays put while the call writes into it
// (holdOut in the builders refuses the buffers that could move or shrink, and pins the rest).
void read_out(Napi::Env env, Napi::Value out, VectorsCall& call) {
  napi_typedarray_type type = napi_int8_array;
  std::size_t length = 0;
  void* data = nullptr;
  napi_value buffer = nullptr;
  // The order matters: the info call needs a typed array, and `type` means something only once
  // that call has succeeded. A Float64Array, for example, gets as far as the last test and is
  // refused there.
  if (!out.IsTypedArray() ||
      napi_get_typedarray_info(env, out, &type, &length, &data, &buffer, nullptr) != napi_ok ||
      type != napi_float32_array)
    wrong_type(out, "napi_invalid_arg", "out", "a Float32Array");
  // A detached buffer has no memory behind it, so this must be settled before `data` is kept for
  // writing.
  bool detached = false;
  if (napi_is_detached_arraybuffer(env, buffer, &detached) != napi_ok || detached)
    throw_conversion_error(env, "napi_invalid_arg",
                           "`out` must be a Float32Array over memory, got one over a detached "
                           "ArrayBuffer");
  // The builder answers with an empty string if the buffer can be used, else with the words that
  // finish the error message.
  const std::string problem = EnvData::of(env).hold_out.Call({out}).ToString().Utf8Value();
  if (!problem.empty())
    throw_conversion_error(
        env, "napi_invalid_arg",
        "`out` must be a Float32Array over memory that stays put, got " + problem);
  call.out = out;
  // `length` counts floats, not bytes, and `data` already includes the view's own byte offset. The
  // row offset starts at 0 and is set once out_offset has been read.
  call.out_rows = OutRows{static_cast<float*>(data), length, 0};
}

// embedVectors' options object, absent or not, into `call`.
void read_vectors_options(Napi::Value options, VectorsCall& call) {
  // Arrays and functions are objects to JavaScript too, so they are excluded by name; otherwise
  // their missing properties would pass for options left out.
  if (!is_absent(options) && (!options.IsObject() || options.IsArray() || options.IsFunction()))
    wrong_type(options, "napi_object_expected", "options", "an object");
  call.model = read_optional_text(property(options, "model"), "model");
  call.encoding_format =
      read_optional_text(property(options, "encoding_format"), "encoding_format");
  // Checked here for embedVectors only: the positional embed call hands its encoding_format on as
  // it was read.
  const std::optional<std::string>& format = call.encoding_format;
  if (format && *format != "float" && *format != "base64")
    throw_conversion_error(
        options.Env(), "napi_invalid_arg",
        "`encoding_format` must be \"float\" or \"base64\", got \"" + *call.encoding_format + "\"");
  // Collects the first value that has the right type but not an allowed value. Wrong types throw
  // at once instead, so they win over a refusal found earlier.
  std::optional<BindingError>& refused = call.refused;
  // Out-of-range integers that 32 bits hold go on to the settings check, which refuses them as
  // it refuses embed's; dimensions have no such check.
  call.dimensions = read_optional_count(property(options, "dimensions"), "dimensions",
                                        "from 1 to 4294967295", 1, refused);
  call.user = read_optional_text(property(options, "user"), "user");
  OptionalBatchSettings& settings = call.settings;
  // A string can only be 'auto', which sets the flag and leaves the number empty; with_defaults
  // then chooses the ceiling.
  Napi::Value concurrency = property(options, "max_concurrent_requests");
  if (concurrency.IsString())
    settings.concurrency_auto =
        read_auto(concurrency, "max_concurrent_requests", "a number or 'auto'");
  else
    settings.max_concurrent_requests =
        read_optional_count(concurrency, "max_concurrent_requests", "from 1 to 1024", 0, refused);
  settings.concurrency_max =
      read_optional_count(property(options, "max_concurrent_requests_max"),
                          "max_concurrent_requests_max", "from 1 to 1024", 1, refused);
  // An empty optional compares less than any number, so an absent setting passes. 2000 fits in 32
  // bits, gets through the reader above and is refused here, while 0 has already been refused
  // there by its least value of 1.
  if (settings.concurrency_max > limits::kMaxConcurrency && !refused)
    refused = BindingError{"InvalidArg",
                           "max_concurrent_requests_max must be an integer from 1 to 1024, got " +
                               std::to_string(*settings.concurrency_max)};
  settings.batch_size = read_optional_count(property(options, "batch_size"), "batch_size",
                                            "from 1 to 1024", 0, refused);
  settings.timeout_s = read_optional_double(property(options, "timeout_s"), "timeout_s");
  settings.max_chars_per_request =
      read_optional_count(property(options, "max_chars_per_request"), "max_chars_per_request",
                          "from 50 to 256000", 0, refused);
  // Like the concurrency, either a number or 'auto', but a hedge delay may be a fraction and so is
  // read as a double.
  Napi::Value hedge_delay = property(options, "hedge_delay");
  if (hedge_delay.IsString())
    settings.hedge_delay_auto = read_auto(hedge_delay, "hedge_delay", "a number or 'auto'");
  else
    settings.hedge_delay = read_optional_double(hedge_delay, "hedge_delay");
  call.respect_retry_after =
      read_optional_bool(property(options, "respect_retry_after"), "respect_retry_after");
  call.max_retry_wait_s =
      read_optional_double(property(options, "max_retry_wait_s"), "max_retry_wait_s");
  // Written as a negated range so that NaN, which fails both comparisons, is rejected as well.
  // Unlike the counts above, a bad value throws here and is not put in `refused`.
  if (std::optional<double> wait = call.max_retry_wait_s;
      wait && !(*wait >= 0 && *wait <= limits::kMaxRetryWaitS))
    throw_conversion_error(options.Env(), "napi_invalid_arg",
                           "`max_retry_wait_s` must be a number of seconds from 0 to " +
                               std::to_string(static_cast<int>(limits::kMaxRetryWaitS)));
  call.signal = read_optional_signal(property(options, "signal"));
  call.on_progress = read_optional_function(property(options, "onProgress"), "onProgress");
  call.accept_encoding =
      read_optional_bool(property(options, "accept_encoding"), "accept_encoding");
  // Both properties are fetched before `out` is inspected. A getter on the options can run script,
  // and none may do so between the checks on the buffer and the end of this function.
  Napi::Value out = property(options, "out");
  Napi::Value offset = property(options, "out_offset");
  if (!is_absent(out)) read_out(options.Env(), out, call);
  std::optional<std::uint32_t> rows =
      read_optional_count(offset, "out_offset", "from 0 to 4294967295", 0, refused);
  // Even an offset of 0 is refused without `out`, since it would have nothing to point into.
  if (rows && !call.out_rows && !refused)
    refused = BindingError{"InvalidArg", "out_offset is a place in `out`, and no `out` is given"};
  if (rows && call.out_rows) call.out_rows->offset = *rows;
}

// Known now, a buffer too short fails the call before anything is sent; else the first answer's
// rows tell their length (VectorRows).
void refuse_if_out_too_short(VectorsCall& call) {
  // Without dimensions the row length is unknown and nothing can be decided yet. An earlier
  // refusal is left in place, so the caller hears of the first problem.
  if (call.out_rows && call.dimensions && !call.refused)
    if (std::optional<std::string> short_by =
            out_too_short(*call.out_rows, call.input.length, *call.dimensions))
      call.refused = BindingError{"InvalidArg", std::move(*short_by)};
}

}  // namespace

VectorsCall read_vectors_call(const Napi::CallbackInfo& info) {
  VectorsCall call;
  call.input = read_texts(info[0], "input");
  read_vectors_options(info[1], call);
  // Needs both the number of texts from the input and the dimensions and offset from the options,
  // so it follows both reads.
  refuse_if_out_too_short(call);
  // A refused call will not be sent, so its texts are not arranged for either.
  if (!call.refused) read_unless_fed(info.Env(), call.input, call.settings);
  return call;
}

// Splits one array of texts into a call for each chunk. The options are read once into `shape`,
// and each call starts as a copy of it, so the calls share the limiter and latency window behind
// `pacing` and differ in their texts, first index, place in `out` and progress function.
std::vector<VectorsCall> read_stream_window(const Napi::CallbackInfo& info,
                                            const CallPacing& pacing) {
  Napi::Env env = info.Env();
  Napi::Value input = info[0];
  if (!input.IsArray()) wrong_type(input, "napi_array_expected", "input", "an array of strings");
  VectorsCall shape;
  read_vectors_options(info[1], shape);
  shape.memory_notices = false;
  shape.pacing = pacing;
  // Read as doubles, which hold whole numbers exactly up to 2^53, so an index in a long stream may
  // pass 2^32.
  std::optional<double> first = read_optional_double(info[2], "first_index");
  std::optional<double> per = read_optional_double(info[3], "chunk_texts");
  Napi::Value progress = info[4];
  if (!is_absent(progress) && !progress.IsArray())
    wrong_type(progress, "napi_array_expected", "onProgress", "an array of functions");
  // Absent, negative and NaN all become 0, because NaN fails the comparison; the cast is never
  // reached with a negative number.
  const std::size_t first_index = first && *first > 0 ? static_cast<std::size_t>(*first) : 0;
  // Falls back to 1 for anything below 1 or too large. It must not be 0: the division below would
  // fail and the loop would not advance.
  const std::uint32_t chunk_texts =
      per && *per >= 1 && *per <= 4294967295.0 ? static_cast<std::uint32_t>(*per) : 1;
  std::uint32_t length = 0;
  napi_get_array_length(env, input, &length);
  std::vector<VectorsCall> calls;
  // The extra one makes room for a last, partial chunk: 10 texts by 4 gives 10 / 4 + 1 = 3 calls.
  calls.reserve(reservable(length / chunk_texts + 1));
  const std::size_t batch_size = shape.settings.batch_size.value_or(defaults::kBatchSize);
  const bool fed = texts_may_be_fed(batch_size, shape.settings.max_chars_per_request);
  for (std::uint32_t at = 0, to = 0; at < length; at = to) {
    // Taking the minimum against what is left keeps the sum from wrapping near 2^32. With 10 texts
    // by 4 the ranges are 0 to 4, 4 to 8 and 8 to 10.
    to = at + std::min(chunk_texts, length - at);
    // A refusal found in the shared options is copied along, so every call then carries it. The
    // reference holds only until the next emplace_back, which happens in the next round.
    VectorsCall& call = calls.emplace_back(shape);
    call.input.name = "input";
    call.input.length = to - at;
    call.first_index = first_index + at;
    // The stream's place in `out` (its out_offset), then the chunk's in the stream.
    if (call.out_rows) call.out_rows->offset += call.first_index;
    // The array has one entry for each chunk, matched by position. It replaces any onProgress from
    // the options, even with nothing where the entry is absent.
    if (!is_absent(progress))
      call.on_progress = read_optional_function(
          progress.As<Napi::Array>().Get(static_cast<std::uint32_t>(calls.size() - 1)),
          "onProgress");
    // Has to follow the lines that set this chunk's length and offset, as both enter into the
    // check.
    refuse_if_out_too_short(call);
    // A refused call reads no text, as embedVectors' does not.
    if (call.refused) continue;
    if (!fed) {
      read_texts_into(env, input, "input", at, to, call.input.texts);
      continue;
    }
    // The feed is sized for this chunk alone and filled completely before the next call is built,
    // so the function returns with all its texts handed over.
    call.input.feed = std::make_shared<TextFeed>(to - at, batch_size);
    // `sent` counts within the chunk while the array is read at `at + sent`: the chunk from 8 to
    // 10 starts at element 8 with `sent` at 0. The loop relies on next_chunk giving at least 1
    // while texts remain.
    for (std::uint32_t sent = 0; sent < to - at;) {
      const auto count = static_cast<std::uint32_t>(call.input.feed->next_chunk(sent));
      PackedTexts chunk;
      chunk.reserve_more(std::size_t{count} * 256);
      read_texts_into(env, input, "input", at + sent, at + sent + count, chunk);
      call.input.feed->send(std::move(chunk));
      sent += count;
    }
  }
  return calls;
}

// Runs the same reader as a real call and drops the result. Wrong types throw from here; a value
// noted in `refused` goes with the discarded call and is found again when the options are read for
// a window.
void check_vectors_options(const Napi::CallbackInfo& info) {
  VectorsCall call;
  read_vectors_options(info[0], call);
}

// Makes the state that the calls of one stream share. Without 'auto' for a setting its pointer
// stays null, and `memory` is passed on only when a limiter is made.
CallPacing stream_pacing(const Napi::CallbackInfo& info, std::shared_ptr<PacingMemory> memory) {
  VectorsCall call;
  read_vectors_options(info[0], call);
  // Under 'auto' max_concurrent_requests comes back as the ceiling, from
  // max_concurrent_requests_max or its default, and that is what the limiter receives.
  BatchSettings settings = call.settings.with_defaults();
  CallPacing pacing;
  if (settings.concurrency_auto)
    pacing.limiter = std::make_shared<ConcurrencyLimiter>(settings.max_concurrent_requests,
                                                          &std::chrono::steady_clock::now, nullptr,
                                                          std::move(memory));
  if (settings.hedge_delay_auto) pacing.latencies = std::make_shared<LatencyWindow>();
  return pacing;
}

// Call this before with_defaults, which moves `control` out of the call. Each sink is created only
// if wanted: progress needs a function, and stream windows switch the memory notice off.
std::shared_ptr<VectorRows> VectorsCall::batches(const PendingCall& pending) const {
  std::optional<ProgressSink> progress;
  if (on_progress) progress = pending.progress_sink();
  std::optional<MemoryNotice> notice;
  if (memory_notices) notice = pending.memory_notice();
  return std::make_shared<VectorRows>(input.length, first_index, std::move(progress), control,
                                      std::move(notice), out_rows);
}

BatchSettings OptionalBatchSettings::with_defaults() const {
  BatchSettings settings;
  settings.max_concurrent_requests =
      max_concurrent_requests.value_or(defaults::kMaxConcurrentRequests);
  settings.batch_size = batch_size.value_or(defaults::kBatchSize);
  // Stays optional, as does the hedge delay below: no value means the setting was not given, and
  // no default is put in its place.
  settings.max_chars_per_request = max_chars_per_request;
  settings.timeout_s = timeout_s.value_or(defaults::kTimeoutS);
  settings.hedge_delay = hedge_delay;
  // Replaces the value set above, so under 'auto' this number is an upper limit and not the
  // concurrency asked for.
  if (concurrency_auto) {
    settings.concurrency_auto = true;
    settings.max_concurrent_requests =
        concurrency_max.value_or(defaults::kMaxConcurrentRequestsMax);
  }
  // Gives hedge_delay a value, the minimum, so that it is never empty while the auto flag is set.
  if (hedge_delay_auto) {
    settings.hedge_delay_auto = true;
    settings.hedge_delay = limits::kMinHedgeDelayS;
  }
  return settings;
}

namespace {

// embed and embedVectors send the same requests.
template <class Call>
EmbedArgs embed_args(Call& call) {
  // Moves the texts and strings out of the call, which is why the callers are rvalue-qualified and
  // a call can be turned into arguments once. The text count stays readable, as only the texts and
  // the feed are taken from the input.
  EmbedArgs args;
  args.input = std::move(call.input.texts);
  args.input_feed = std::move(call.input.feed);
  args.model = std::move(call.model);
  args.encoding_format = std::move(call.encoding_format);
  args.dimensions = call.dimensions;
  args.user = std::move(call.user);
  args.settings = call.settings.with_defaults();
  return args;
}

}  // namespace

EmbedArgs EmbedCall::with_defaults() && { return embed_args(*this); }

EmbedArgs VectorsCall::with_defaults() && {
  // Takes only the fields that both kinds of call have, so `control` and `pacing` are still intact
  // for the moves below.
  EmbedArgs args = embed_args(*this);
  args.hooks.control = std::move(control);
  args.hooks.pacing = std::move(pacing);
  // Waits asked for by the server are respected unless the caller turned that off, up to the
  // default limit if none was given.
  args.hooks.server_waits = WaitSettings{respect_retry_after.value_or(true),
                                         max_retry_wait_s.value_or(defaults::kMaxRetryWaitS)};
  return args;
}

RerankArgs RerankCall::with_defaults() && {
  RerankArgs args;
  args.query = std::move(query);
  args.texts = std::move(texts.texts);
  args.texts_feed = std::move(texts.feed);
  args.raw_scores = raw_scores.value_or(false);
  args.return_text = return_text.value_or(false);
  args.truncate = truncate.value_or(false);
  // value_or on the moved optional takes the string when there is one and otherwise builds it from
  // the default.
  args.truncation_direction =
      std::move(truncation_direction).value_or(defaults::kTruncationDirection);
  args.settings = settings.with_defaults();
  return args;
}

// Each flag left out becomes false, so an explicit false and no value are the same from here on.
ClassifyArgs ClassifyCall::with_defaults() && {
  ClassifyArgs args;
  args.inputs = std::move(inputs.texts);
  args.inputs_feed = std::move(inputs.feed);
  args.raw_scores = raw_scores.value_or(false);
  args.truncate = truncate.value_or(false);
  args.truncation_direction =
      std::move(truncation_direction).value_or(defaults::kTruncationDirection);
  args.settings = settings.with_defaults();
  return args;
}

BatchPostArgs BatchPostCall::with_defaults() && {
  BatchPostArgs args;
  args.url_path = std::move(url_path);
  args.payloads = std::move(payloads);
  // Uses the same default constants as the batch settings, so a positional call left without them
  // behaves alike in both.
  args.max_concurrent_requests = max_concurrent_requests.value_or(defaults::kMaxConcurrentRequests);
  args.timeout_s = timeout_s.value_or(defaults::kTimeoutS);
  return args;
}

}  // namespace zorvane::bindings
