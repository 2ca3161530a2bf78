// Placeholder: buffers the body and reads it whole.
#include "zorvane/http.hpp"

namespace zorvane {

struct EmbeddingsAnswerStream::State {
  std::string body;
};

EmbeddingsAnswerStream::EmbeddingsAnswerStream() : state_{std::make_unique<State>()} {}
EmbeddingsAnswerStream::~EmbeddingsAnswerStream() = default;
EmbeddingsAnswerStream::EmbeddingsAnswerStream(EmbeddingsAnswerStream&&) noexcept = default;
EmbeddingsAnswerStream& EmbeddingsAnswerStream::operator=(EmbeddingsAnswerStream&&) noexcept =
    default;

bool EmbeddingsAnswerStream::feed(std::string_view bytes) {
  state_->body.append(bytes);
  return true;
}

Result<CoreOpenAIEmbeddingsResponse, std::string> EmbeddingsAnswerStream::finish() && {
  return read_json<CoreOpenAIEmbeddingsResponse>(state_->body);
}

}  // namespace zorvane
