// How a batch's answer is read from its response: the whole body, or, for an answer type that
// names a decoder of its own, as the body arrives. The worker asks DecoderOf<Answer> and picks
// nothing itself. Decoders are fed on the connection's shard; the answer is read where
// `where_to_read` says.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "piece_buffers.hpp"
#include "zorvane/client.hpp"
#include "zorvane/utils.hpp"

namespace zorvane::detail {

using MakeDecoder = std::shared_ptr<BodyDecoder> (*)() noexcept;

// A request's exchange runs on the shard that owns its client's connections, so the nghttp2
// session, the retries and small decodes share one thread. Bodies this large are decoded on the
// next shard round the runtime: a call keeps only a few clients busy, and decoding on their
// shards alone would leave the other threads idle.
inline constexpr std::size_t kDecodeElsewhereBytes = 256 * 1024;

// The body kept whole by the response and read once it is complete.
template <class Answer>
struct WholeBody {
  static MakeDecoder maker(const CallHooks<Answer>&) noexcept { return nullptr; }
  // Where to read it: a large body on another shard, else where the worker is.
  static std::optional<Executor> where_to_read(HttpResponse& response) {
    if (response.body.size() >= kDecodeElsewhereBytes) return runtime().next_executor();
    return std::nullopt;
  }
  static Result<Answer, std::string> read(HttpResponse& response) {
    return read_json<Answer>(response.body);
  }
};

// An embeddings answer decoded as its body arrives: either client feeds it on the connection's
// shard, it decodes on a shard of its own (in place when that is the connection's), content-coding
// first, and the worker reads the answer there once `flush` has handed over the rest.
class EmbeddingsDecoder final : public BodyDecoder,
                                public std::enable_shared_from_this<EmbeddingsDecoder> {
 public:
  explicit EmbeddingsDecoder(Executor where) : where_{where}, in_place_{runs_here(where)} {}
  ~EmbeddingsDecoder() override { PieceBuffers::give_back(std::move(gathered_)); }

  // The response's decoder, back as what made it: a request is given only one kind of decoder,
  // and the answer type that names this one gives only this one.
  static EmbeddingsDecoder& of(HttpResponse& response) noexcept {
    return static_cast<EmbeddingsDecoder&>(*response.decoded);
  }

  static std::shared_ptr<BodyDecoder> make() noexcept {
    try {
      return std::make_shared<EmbeddingsDecoder>(runtime().next_executor());
    } catch (...) {
      return nullptr;
    }
  }

  // Called from nghttp2's callbacks, which nothing may unwind through.
  void feed(std::string_view bytes) noexcept override {
    if (in_place_) return decode(bytes);
    if (arrival_failed_) return;
    try {
      if (gathered_.capacity() < PieceBuffers::kCapacity) gathered_ = PieceBuffers::take();
      gathered_.append(bytes);
      if (gathered_.size() >= kDecodeHandOverBytes) hand_over();
    } catch (const std::exception& e) {
      arrival_failed_ = failure(e);
    }
  }

  // The connection's shard, once the body has ended: hands over what is still gathered.
  void flush() noexcept {
    if (in_place_ || arrival_failed_ || gathered_.empty()) return;
    try {
      hand_over();
    } catch (const std::exception& e) {
      arrival_failed_ = failure(e);
    }
  }

  // Before the first byte: the bytes handed over are then still compressed.
  bool undoes_coding() const noexcept override { return true; }
  void take_coding(std::unique_ptr<BodyCoding> coding) noexcept override {
    coding_ = std::move(coding);
  }

  // Where the answer is decoded, and read once every piece handed over is in.
  Executor executor() const { return where_; }

  // On executor(), behind the last piece.
  Result<CoreOpenAIEmbeddingsResponse, std::string> finish() {
    if (arrival_failed_) return std::move(*arrival_failed_);
    if (coding_) coding_->undo({}, true, coding_sink());
    if (std::optional<TransportFailure> unreadable = coding_ ? coding_->failure() : std::nullopt)
      return "error decoding response body: " +
             from_transport_failure(std::move(*unreadable)).message();
    if (failed_) return std::move(*failed_);
    return std::move(stream_).finish();
  }

 private:
  static std::string failure(const std::exception& e) {
    return std::string{"the answer could not be decoded: "} + e.what();
  }

  void hand_over() {
    std::string piece = PieceBuffers::take();
    piece.swap(gathered_);
    post_across(where_, [self = shared_from_this(), piece = std::move(piece)]() mutable {
      self->decode(piece);
      PieceBuffers::give_back(std::move(piece));
    });
  }

  // On `where_` only.
  void decode(std::string_view bytes) noexcept {
    if (coding_) {
      coding_->undo(bytes, false, coding_sink());
      return;
    }
    if (!failed_) read(bytes);
  }

  void read(std::string_view json) noexcept {
    try {
      stream_.feed(json);
    } catch (const std::exception& e) {
      failed_ = failure(e);
    }
  }

  // Decodes on past a failed read, as the connection did: a body that is corrupt or too long
  // fails as such, whatever its JSON. Holds only `this`: no allocation.
  BodyCoding::Sink coding_sink() noexcept {
    return [this](std::string_view json) {
      if (!failed_) read(json);
      return true;
    };
  }

  Executor where_;
  bool in_place_;
  // The connection's shard's side.
  std::string gathered_;
  std::optional<std::string> arrival_failed_;
  // The decoding shard's side (the coding given before the first piece crossed).
  std::unique_ptr<BodyCoding> coding_;
  // Its callers place rows as floats: a base64 row is decoded as it comes, not kept as text.
  EmbeddingsAnswerStream stream_{Base64Rows::kAsFloats};
  std::optional<std::string> failed_;
};

// The body decoded by `Decoder` as it arrives when the call asks for it. A client that cannot feed
// a decoder (HTTP/1.1) keeps the body, which is then read whole.
template <class Answer, class Decoder>
struct WhileArriving {
  static MakeDecoder maker(const CallHooks<Answer>& hooks) noexcept {
    return hooks.decode_while_arriving ? &Decoder::make : nullptr;
  }
  static std::optional<Executor> where_to_read(HttpResponse& response) {
    if (!response.decoded) return WholeBody<Answer>::where_to_read(response);
    Decoder& decoder = Decoder::of(response);
    decoder.flush();
    return decoder.executor();  // behind every piece handed over, so all of them are in
  }
  static Result<Answer, std::string> read(HttpResponse& response) {
    if (!response.decoded) return WholeBody<Answer>::read(response);
    return Decoder::of(response).finish();
  }
};

// How each answer type is read: whole, unless it names a decoder of its own here.
template <class Answer>
struct DecoderFor {
  using type = WholeBody<Answer>;
};
template <>
struct DecoderFor<CoreOpenAIEmbeddingsResponse> {
  using type = WhileArriving<CoreOpenAIEmbeddingsResponse, EmbeddingsDecoder>;
};
template <class Answer>
using DecoderOf = typename DecoderFor<Answer>::type;

template <class Answer>
Result<Answer> decode_answer(HttpResponse& response) {
  if (response.body_error) {
    return ClientError::serialization(
        "Failed to parse response JSON: error decoding response body: " +
        from_transport_failure(std::move(*response.body_error)).message());
  }
  Result<Answer, std::string> answer = DecoderOf<Answer>::read(response);
  if (!answer)
    return ClientError::serialization("Failed to parse response JSON: " + answer.error());
  return std::move(answer).value();
}

// A batch's answer, refused when it does not fit the batch's `texts`. Not retried: the same
// server gives the same answer again.
template <class Answer>
Result<Answer> decode_batch_answer(HttpResponse& response, std::size_t texts) {
  Result<Answer> answer = decode_answer<Answer>(response);
  if (!answer) return answer;
  if (Result<Unit, std::string> fits = check_answer(*answer, texts); !fits)
    return ClientError::serialization(std::move(fits).error());
  return answer;
}

}  // namespace zorvane::detail
