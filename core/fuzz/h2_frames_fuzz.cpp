// The HTTP/2 connection fed a server's bytes: after an empty SETTINGS, the peer waits for the
// client's two requests (streams 1 and 3, the second decoding its body as it comes), then sends
// the input, cut as its first byte says, and closes. Every exchange must complete (a lost one
// aborts), and nothing may crash or trip nghttp2's assertions: HEADERS, DATA, RST_STREAM,
// GOAWAY and the draining that follows reach the connection's callbacks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "loopback_peer.hpp"

namespace {

using namespace zorvane;

class CountingDecoder final : public BodyDecoder {
 public:
  void feed(std::string_view bytes) noexcept override { fed_ += bytes.size(); }

 private:
  std::size_t fed_ = 0;
};

std::shared_ptr<BodyDecoder> make_counting_decoder() noexcept {
  return std::make_shared<CountingDecoder>();
}

// Both requests have ended: a HEADERS or DATA frame with END_STREAM on stream 1 and on 3.
bool requests_ended(std::string_view in) {
  bool ended[2] = {false, false};
  for (std::size_t at = 24; at + 9 <= in.size();) {  // past the client's preface
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[at + i]); };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    const std::uint32_t stream =
        ((byte(5) & 0x7fu) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
    if ((byte(3) == 0 || byte(3) == 1) && (byte(4) & 1) != 0 && (stream == 1 || stream == 3))
      ended[stream / 2] = true;
    at += 9 + length;
  }
  return ended[0] && ended[1];
}

fuzzing::LoopbackPeer& peer() {
  static auto* const peer = new fuzzing::LoopbackPeer{requests_ended};
  return *peer;
}

PreparedRequest request(const std::string& url, bool decodes) {
  Result<PreparedRequest> made =
      prepare_json_post(url, "fuzz-key", std::make_shared<const std::string>("{}"), {});
  if (!made) std::abort();
  if (decodes) made->make_decoder = &make_counting_decoder;
  return *std::move(made);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::LoopbackPeer& p = peer();
  auto client = make_http_client({}, p.io().get_executor());
  if (!client) std::abort();
  std::vector<PreparedRequest> requests;
  requests.push_back(request(p.url("/plain"), false));
  requests.push_back(request(p.url("/decoded"), true));
  const std::string settings{"\0\0\0\x04\0\0\0\0\0", 9};
  p.exchange(*std::move(client), std::move(requests), settings, fuzzing::pieces(data, size));
  return 0;
}
