// The HTTP/1.1 response reading (Beast's parser under the body and header limits) fed a
// server's bytes: the peer reads the client's request, sends the input, cut as its first byte
// says, and closes. The exchange must complete (a lost one aborts: an exception out of a read's
// completion handler once left it waiting), and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "loopback_peer.hpp"

namespace {

using namespace zorvane;

// The request's head and its body of two bytes ("{}") are in.
bool request_ended(std::string_view in) {
  const std::size_t head_end = in.find("\r\n\r\n");
  return head_end != std::string_view::npos && in.size() >= head_end + 4 + 2;
}

fuzzing::LoopbackPeer& peer() {
  static auto* const peer = new fuzzing::LoopbackPeer{request_ended};
  return *peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::LoopbackPeer& p = peer();
  HttpClientOptions options;
  options.version = HttpVersion::Http1;
  auto client = make_http_client(std::move(options), p.io().get_executor());
  if (!client) std::abort();
  Result<PreparedRequest> request =
      prepare_json_post(p.url("/h1"), "fuzz-key", std::make_shared<const std::string>("{}"), {});
  if (!request) std::abort();
  std::vector<PreparedRequest> requests;
  requests.push_back(*std::move(request));
  p.exchange(*std::move(client), std::move(requests), {}, fuzzing::pieces(data, size));
  return 0;
}
