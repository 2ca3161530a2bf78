// Row placement and the embedVectors result. The buffer is allocated when the first row tells
// its length, and left unwritten until rows come: its pages cost memory as they are filled.
#include "vectors.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "errors.hpp"
#include "external_memory.hpp"

namespace zorvane::bindings {
namespace {

using Clock = std::chrono::steady_clock;

// Reports are sent at most this often while the call runs.
constexpr Clock::duration kReportEvery = std::chrono::milliseconds{100};

// V8 starts a collection for external memory once about 64 MB more of it has been reported than
// at its last full collection. Told of a matrix at its size, it let two dropped 33 MB matrices of
// earlier calls stay resident while the next one filled: the first rows tell it of twice the
// size. And a collection already under way then (begun, say, by the allocations of the last
// result's row views, while JS still held the result before it) is only finished by that notice,
// and keeps what it saw held: once an eighth of the rows are in, V8 is told of the size once more,
// which begins a collection of its own.
constexpr std::size_t kToldAtFirstRows = 2;
constexpr std::size_t kToldAgain = 1;
constexpr std::size_t kToldAgainAtPart = 8;
// A matrix made without notices, a stream's chunk, goes as soon as its consumer has read it:
// V8 counts its ArrayBuffer's memory itself, and is told of it this many times more as JS takes
// it. Told three times, its chunks of 512 KiB made V8 run a full collection every 40 of them,
// half the JS thread's time in a stream.
constexpr std::size_t kToldWithoutNotices = 1;

std::size_t bytes_of(const VectorMatrix& matrix) noexcept {
  return matrix.rows * matrix.dimensions * sizeof(float);
}

std::size_t told_in_all(const VectorMatrix& matrix) noexcept {
  return bytes_of(matrix) * (matrix.notice ? kToldAtFirstRows + kToldAgain : kToldWithoutNotices);
}

// Turns an answer that cannot be used into an error value, so the runtime threads report it
// through Result instead of throwing.
ClientError refusal(std::string message) { return ClientError::serialization(std::move(message)); }

std::string values(std::size_t n) { return std::to_string(n) + (n == 1 ? " value" : " values"); }

void free_matrix(napi_env env, void* data, void* told) noexcept {
  delete[] static_cast<float*>(data);
  std::int64_t ignored = 0;
  napi_adjust_external_memory(
      env, -static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(told)), &ignored);
}

// The matrix's memory as an external ArrayBuffer (no copy), or nullptr where Node will not take
// it (external buffers not allowed, or the matrix too large for one): the rows then stay with
// the matrix. V8 is told of the memory it now keeps alive, so that dropped matrices are collected
// in time: in all, as much as a whole call's notices tell it.
napi_value external_buffer(napi_env env, VectorMatrix& matrix) {
  const std::size_t bytes = bytes_of(matrix);
  if (bytes == 0) return nullptr;
  const std::size_t told = told_in_all(matrix);
  napi_value buffer = hand_to_v8(env, matrix.values.get(), bytes, free_matrix,
                                 reinterpret_cast<void*>(static_cast<std::uintptr_t>(told)));
  if (buffer == nullptr) return nullptr;
  matrix.values.release();
  // Told already as the rows came, if the notices went out; the finalizer takes the bytes back
  // either way.
  if (matrix.noticed != told) {
    std::int64_t ignored = 0;
    napi_adjust_external_memory(
        env, static_cast<std::int64_t>(told) - static_cast<std::int64_t>(matrix.noticed), &ignored);
  }
  matrix.noticed = 0;
  return buffer;
}

// Copies the rows into V8's memory in steps, handing each step's source pages back to the system
// at once: a matrix of many GiB is held once while it moves, not twice.
void move_rows(void* to, VectorMatrix& matrix) {
  constexpr std::size_t kStep = std::size_t{64} << 20;
  const std::size_t bytes = bytes_of(matrix);
  const char* from = reinterpret_cast<const char*>(matrix.values.get());
#if defined(__linux__)
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(from);
  std::uintptr_t released = (start + page - 1) / page * page;
#endif
  for (std::size_t done = 0; done < bytes; done += kStep) {
    const std::size_t n = std::min(kStep, bytes - done);
    std::memcpy(static_cast<char*>(to) + done, from + done, n);
#if defined(__linux__)
    const std::uintptr_t copied = (start + done + n) / page * page;
    if (copied > released) {
      madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
      released = copied;
    }
#endif
  }
  matrix.values.reset();
}

}  // namespace

std::optional<std::string> out_too_short(const OutRows& out, std::size_t rows,
                                         std::size_t dimensions) {
  const std::size_t limit = std::numeric_limits<std::size_t>::max() / dimensions;
  if (out.offset <= limit && rows <= limit - out.offset &&
      (out.offset + rows) * dimensions <= out.floats)
    return std::nullopt;
  char needed[32];
  std::snprintf(needed, sizeof needed, "%.0f",
                (static_cast<double>(out.offset) + static_cast<double>(rows)) *
                    static_cast<double>(dimensions));
  return "`out` holds " + std::to_string(out.floats) + " floats, too few for " +
         std::to_string(rows) + " rows of " + values(dimensions) + " from row " +
         std::to_string(out.offset) + " on (" + needed + " floats)";
}

VectorRows::VectorRows(std::size_t rows, std::size_t first_index,
                       std::optional<ProgressSink> progress, std::shared_ptr<CallControl> control,
                       std::optional<MemoryNotice> notice, std::optional<OutRows> out)
    : out_{out},
      first_index_{first_index},
      notice_{std::move(notice)},
      progress_{std::move(progress)},
      control_{std::move(control)},
      start_{Clock::now()},
      last_report_{start_} {
  matrix_.rows = rows;
  if (out_) {
    matrix_.in_out = true;
    matrix_.out_offset = out_->offset;
  }
}

Result<Unit> VectorRows::place(const CoreOpenAIEmbeddingData& item) {
  // `first_index_` serves the messages only. With a first index of 100, item 3 is written to row 3
  // but named as input 103.
  const std::size_t input = first_index_ + item.index;
  const auto* floats = std::get_if<FloatVector>(&item.embedding);
  std::size_t length = 0;
  if (floats) {
    length = floats->size();
  } else {
    const std::string& text = std::get<Base64Embedding>(item.embedding).text;
    // The length is worked out before decoding, so row_for can refuse a wrong one before anything
    // is written. Three floats are 12 bytes, or 16 base64 characters.
    std::optional<std::size_t> count = base64_float_count(text);
    if (!count)
      return refusal("The server answered a base64 embedding of " + std::to_string(text.size()) +
                     " characters for input " + std::to_string(input) +
                     ", which is not a whole number of 32-bit floats");
    length = *count;
  }
  Result<float*> row = row_for(item.index, length);
  if (!row) return std::move(row).error();
  if (floats) {
    if (length > 0) std::memcpy(*row, floats->data(), length * sizeof(float));
  } else if (!decode_base64_floats(std::get<Base64Embedding>(item.embedding).text, *row)) {
    return refusal("The server answered an embedding for input " + std::to_string(input) +
                   " that is not valid base64");
  }
  return Unit{};
}

// The first row makes the matrix; every row must have its length. Rows are written outside the
// lock: each batch's are its own. So is the matrix allocated: rows decoded at once on several
// threads may each allocate one, the first to take the lock keeps its own and the others free
// theirs (untouched, its pages cost nothing).
Result<float*> VectorRows::row_for(std::size_t index, std::size_t length) {
  const std::size_t input = first_index_ + index;
  // A matrix of rows of no values has no shape a caller can use, nor a row count.
  if (length == 0)
    return refusal("The server answered an embedding of no values for input " +
                   std::to_string(input));
  std::unique_ptr<float[]> made;
  std::optional<MemoryNotice> notice;
  std::size_t noticed = 0;
  std::unique_lock lock{mutex_};
  if (!rows_ && out_) {
    // Checked before any row is written: a buffer too short takes none of them.
    if (std::optional<std::string> short_by = out_too_short(*out_, matrix_.rows, length))
      return ClientError::invalid_parameter(std::move(*short_by));
    rows_ = out_->data + out_->offset * length;
    matrix_.dimensions = length;
    first_row_ = input;
  }
  if (!rows_) {
    const std::size_t rows = matrix_.rows;
    lock.unlock();
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / sizeof(float);
    if (rows <= limit / length) made.reset(new (std::nothrow) float[rows * length]);
    lock.lock();
    if (!rows_) {
      if (!made)
        return refusal("The embeddings of " + std::to_string(rows) + " texts of " + values(length) +
                       " do not fit in memory");
      matrix_.values = std::move(made);
      rows_ = matrix_.values.get();
      matrix_.dimensions = length;
      first_row_ = input;
      if (notice_) {
        matrix_.noticed = bytes_of(matrix_) * kToldAtFirstRows;
        matrix_.notice = std::move(notice_);
        notice = matrix_.notice;
        noticed = matrix_.noticed;
      }
    }
  }
  if (length != matrix_.dimensions)
    return refusal("The server answered embeddings of different lengths: " + values(length) +
                   " for input " + std::to_string(input) + ", " + values(matrix_.dimensions) +
                   " for input " + std::to_string(first_row_));
  float* row = rows_ + index * matrix_.dimensions;
  lock.unlock();
  if (notice) notice->post(static_cast<std::int64_t>(noticed));
  return row;
}

Result<Unit> VectorRows::add(CoreOpenAIEmbeddingsResponse& answer, std::size_t) {
  if (out_) {
    std::lock_guard lock{mutex_};
    // Settled already (failed while this answer was decoded): `out` is the caller's again.
    if (settled_) return refusal("The call ended before these rows were placed");
    ++placing_;
  }
  Result<Unit> placed = Unit{};
  for (const CoreOpenAIEmbeddingData& item : answer.data)
    if (placed = place(item); !placed) break;
  if (out_) {
    std::lock_guard lock{mutex_};
    --placing_;
  }
  if (!placed) return placed;
  const std::size_t items = answer.data.size();
  std::vector<CoreOpenAIEmbeddingData>{}.swap(answer.data);  // freed now, not with the call
  std::optional<MemoryNotice> notice;
  std::size_t again = 0;
  bool post_reports = false;
  {
    std::lock_guard lock{mutex_};
    done_ += items;
    ++requests_;
    if (!told_again_ && matrix_.notice && done_ * kToldAgainAtPart >= matrix_.rows) {
      told_again_ = true;
      again = bytes_of(matrix_) * kToldAgain;
      matrix_.noticed += again;
      notice = matrix_.notice;
    }
    const Clock::time_point now = Clock::now();
    if (progress_ && now - last_report_ >= kReportEvery) {
      last_report_ = now;
      post_reports = queue_report();
    }
  }
  if (notice) notice->post(static_cast<std::int64_t>(again));
  if (post_reports) send_reports();
  return Unit{};
}

bool VectorRows::queue_report() {
  if (ended_) return false;
  unsent_ = progress();
  if (posting_) return false;
  posting_ = true;
  return true;
}

void VectorRows::send_reports() noexcept {
  for (;;) {
    Progress next;
    {
      std::lock_guard lock{mutex_};
      if (!unsent_) {
        posting_ = false;
        return;
      }
      next = *std::exchange(unsent_, std::nullopt);
    }
    progress_->post(next);
  }
}

Progress VectorRows::progress() const noexcept {
  Progress p;
  p.done = done_;
  p.total = matrix_.rows;
  p.requests = requests_;
  if (const std::shared_ptr<SendCounters>& counters = control_->counters()) {
    p.retries = counters->retries.load(std::memory_order_relaxed);
    p.hedges = counters->hedges.load(std::memory_order_relaxed);
    p.waited_s = duration_to_seconds(counters->waited.total());
  }
  p.concurrency = control_->concurrency().final;
  p.elapsed_s = std::chrono::duration<double>(Clock::now() - start_).count();
  return p;
}

CallOutcome VectorRows::outcome(Result<CoreOpenAIEmbeddingsResponse> result, std::string_view key) {
  // A failed call's decoders may still be placing rows. Into a matrix of the call's own that is
  // harmless, but once the call settles `out` may be reused, transferred or freed: no row is
  // written from here on, and the rows being written are waited for (a batch's worth at most).
  if (out_) {
    for (;;) {
      {
        std::lock_guard lock{mutex_};
        settled_ = true;
        if (placing_ == 0) break;
      }
      std::this_thread::yield();
    }
  }
  if (progress_) {
    Progress last;
    for (;;) {
      {
        std::lock_guard lock{mutex_};
        if (!posting_) {
          // Nothing is reported after this one: it must reach JS before the settlement.
          posting_ = true;
          ended_ = true;
          last = progress();
          break;
        }
      }
      // A failed call's decoders may still be placing rows; one of them is posting a report,
      // and the last report must come after it.
      std::this_thread::yield();
    }
    progress_->post(last);
  }
  if (!result)
    return control_->aborted() ? BindingError{kAbortedCode, "The call was aborted"}
                               : convert_core_error_to_napi_error(std::move(result).error(), key);
  CoreOpenAIEmbeddingsResponse& answer = *result;
  const std::shared_ptr<SendCounters>& counters = control_->counters();
  return CallValue{VectorsResult{std::move(matrix_), std::move(answer.model), answer.usage,
                                 answer.total_time, std::move(answer.individual_request_times),
                                 std::move(answer.response_headers), control_->endpoint_figures(),
                                 control_->concurrency(),
                                 counters ? duration_to_seconds(counters->waited.total()) : 0}};
}

VectorViews vector_views(Napi::Env env, VectorMatrix& matrix, Napi::Value out) {
  const std::size_t rows = matrix.rows;
  const std::size_t dimensions = matrix.dimensions;
  if (matrix.in_out) {
    napi_value buffer = nullptr;
    bool detached = false;
    if (napi_get_typedarray_info(env, out, nullptr, nullptr, nullptr, &buffer, nullptr) !=
            napi_ok ||
        napi_is_detached_arraybuffer(env, buffer, &detached) != napi_ok || detached)
      throw to_js_error(env, BindingError{"GenericFailure",
                                          "The buffer of `out` was detached while the call ran"});
    auto made = EnvData::of(env)
                    .row_views
                    .Call({out, Napi::Number::New(env, static_cast<double>(rows)),
                           Napi::Number::New(env, static_cast<double>(dimensions)),
                           Napi::Number::New(env, static_cast<double>(matrix.out_offset))})
                    .As<Napi::Array>();
    return {made.Get(0u), made.Get(1u)};
  }
  const std::size_t bytes = bytes_of(matrix);
  napi_value external = external_buffer(env, matrix);
  // Without an external buffer JS allocates the memory: past the engine's limits (the length of
  // an ArrayBuffer or a Float32Array, or memory) `new` throws there, where Node-API would abort
  // the process.
  Napi::Value memory = external ? Napi::Value(env, external)
                                : Napi::Value(Napi::Number::New(env, static_cast<double>(bytes)));
  Napi::Array made;
  try {
    made = EnvData::of(env)
               .row_views
               .Call({memory, Napi::Number::New(env, static_cast<double>(rows)),
                      Napi::Number::New(env, static_cast<double>(dimensions))})
               .As<Napi::Array>();
  } catch (const Napi::Error& e) {
    throw to_js_error(
        env, BindingError{"GenericFailure",
                          "The embeddings of " + std::to_string(rows) + " texts of " +
                              values(dimensions) + " (" + std::to_string(bytes) +
                              " bytes) cannot be made into a Float32Array: " + e.Message()});
  }
  Napi::Value matrix_view = made.Get(0u);
  if (!external && bytes > 0) {
    void* data = nullptr;
    if (napi_status status =
            napi_get_typedarray_info(env, matrix_view, nullptr, nullptr, &data, nullptr, nullptr);
        status != napi_ok)
      throw_status_error(env, status, "Failed to build the call's result");
    move_rows(data, matrix);
  }
  return {matrix_view, made.Get(1u)};
}

}  // namespace zorvane::bindings
