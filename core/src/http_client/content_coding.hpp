// Content codings of response bodies (gzip, deflate, zstd), undone piece by piece as the bytes
// arrive: the decoded bytes leave in blocks of at most kDecodeBlock, so however much a small
// body expands, what is held at once stays bounded. One decoder per response; not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/errors.hpp"
#include "zorvane/http_client.hpp"

namespace zorvane::detail {

// What requests carry when they ask for compressed answers. zstd first: at servers' default
// levels it shrinks an embeddings answer about as much as gzip (39 % against 38 % of 1.68 MB)
// and decodes about three times faster (1.3 GB/s a core), which is what this client pays for.
inline constexpr std::string_view kAcceptEncoding = "zstd, gzip;q=0.9";

// The most one decoded block holds: each stage writes into a buffer of this size.
inline constexpr std::size_t kDecodeBlock = 64 * 1024;

class ContentDecoder {
 public:
  enum class Status {
    ok,
    stopped,  // the sink wanted no more (an error answer's head is full): feed nothing further
    limit,    // the decoded bytes would pass the decoder's limit: nothing past it was handed on
    failed,   // corrupt or truncated: `error()` names the coding ("gzip: ...")
  };
  // Takes each decoded block, in order; false stops the decoding (Status::stopped).
  using Sink = std::function<bool(std::string_view block)>;

  // The decoder for a content-encoding header's value (several fields joined by commas), which
  // lists the codings in the order they were applied: they are undone from the last. Null when
  // nothing is to be undone (absent, empty, "identity"). A coding this client does not know
  // fails, with the message to give: The server answered with content-encoding "br", which this
  // client does not decode.
  static Result<std::unique_ptr<ContentDecoder>, std::string> make(std::string_view codings,
                                                                   std::size_t limit);
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;
  ~ContentDecoder();

  // Decodes `piece`, handing the decoded bytes to `sink` as they come. Once a call has returned
  // anything but ok, every later call returns the same.
  Status feed(std::string_view piece, const Sink& sink) noexcept;
  // The body has ended: fails if a coding's stream is not complete (truncated). A body of no
  // bytes at all decodes to none: servers label empty answers too.
  Status finish(const Sink& sink) noexcept;

  const std::string& error() const noexcept { return error_; }
  // The codings as the server named them, for messages: "gzip", "gzip, zstd".
  const std::string& codings() const noexcept { return codings_; }
  std::size_t decoded() const noexcept { return decoded_; }

  struct Stage;

 private:
  ContentDecoder(std::vector<std::unique_ptr<Stage>> stages, std::string codings,
                 std::size_t limit);
  Status run(std::size_t stage, std::string_view input, bool last, const Sink& sink) noexcept;
  Status settle(Status status) noexcept;

  std::vector<std::unique_ptr<Stage>> stages_;  // in decoding order: the last applied first
  std::string codings_;
  std::size_t limit_;
  std::size_t decoded_ = 0;
  Status status_ = Status::ok;
  std::string error_;
};

// `content` for a request's decoder to run where it decodes; its failures are worded as the
// clients word a body they could not read from `url`.
std::unique_ptr<BodyCoding> coding_for_decoder(std::unique_ptr<ContentDecoder> content,
                                               std::string url);

}  // namespace zorvane::detail
