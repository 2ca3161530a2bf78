// A successful answer's content-encoding run by the request's decoder, on the decoder's thread:
// the same decoder, limit and words as when the connection undoes it.
#include <optional>
#include <string>
#include <utility>

#include "content_coding.hpp"
#include "exchange.hpp"
#include "limits.hpp"

namespace zorvane::detail {

namespace {

class CodingForDecoder final : public BodyCoding {
 public:
  CodingForDecoder(std::unique_ptr<ContentDecoder> content, std::string url)
      : content_{std::move(content)}, url_{std::move(url)} {}

  bool undo(std::string_view piece, bool end, const Sink& sink) noexcept override {
    status_ = end ? content_->finish(sink) : content_->feed(piece, sink);
    return status_ == ContentDecoder::Status::ok;
  }

  std::optional<TransportFailure> failure() const override {
    switch (status_) {
      case ContentDecoder::Status::ok:
      case ContentDecoder::Status::stopped: return std::nullopt;
      case ContentDecoder::Status::limit: return send_failure(url_, {body_limit_cause()});
      case ContentDecoder::Status::failed: break;
    }
    return send_failure(url_, {content_->error()});
  }

 private:
  std::unique_ptr<ContentDecoder> content_;
  std::string url_;
  ContentDecoder::Status status_ = ContentDecoder::Status::ok;
};

}  // namespace

std::unique_ptr<BodyCoding> coding_for_decoder(std::unique_ptr<ContentDecoder> content,
                                               std::string url) {
  return std::make_unique<CodingForDecoder>(std::move(content), std::move(url));
}

}  // namespace zorvane::detail
