// The peer both transport harnesses talk to: a loopback listener on the harness's one-thread
// io_context. Each input is one connection: the peer reads the client's request up to the point
// `request_done` names, writes the input in pieces, and closes. Loopback only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "zorvane/http_client.hpp"
#include "zorvane/runtime.hpp"

namespace zorvane::fuzzing {

using Outcome = Result<HttpResponse, TransportFailure>;

// The input's first byte cuts the rest into pieces of that many bytes (0: one piece), so that
// frames and heads also arrive split across reads; past 64 pieces the rest goes at once, which
// keeps large inputs fast.
inline std::vector<std::string_view> pieces(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> out;
  if (size == 0) return out;
  const std::size_t cut = data[0] == 0 ? size : data[0];
  std::string_view rest{reinterpret_cast<const char*>(data + 1), size - 1};
  while (!rest.empty() && out.size() < 64) {
    out.push_back(rest.substr(0, cut));
    rest.remove_prefix(out.back().size());
  }
  if (!rest.empty()) out.push_back(rest);
  return out;
}

class LoopbackPeer {
 public:
  // `request_done(bytes read so far)`: whether the client has sent all it will before an answer.
  explicit LoopbackPeer(std::function<bool(std::string_view)> request_done)
      : acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}},
        request_done_{std::move(request_done)} {}

  asio::io_context& io() { return io_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string{path};
  }

  // Sends `requests` on `client` at once, answers with `answer` (`greeting` first, before the
  // client's request), runs until every outcome is in, then drops the client. Aborts the
  // process when nothing happens for 5 s: the peer has closed, so an exchange still pending
  // then is one that was lost.
  std::vector<std::optional<Outcome>> exchange(std::shared_ptr<HttpClient> client,
                                               std::vector<PreparedRequest> requests,
                                               std::string greeting,
                                               std::vector<std::string_view> answer) {
    std::vector<std::optional<Outcome>> outcomes(requests.size());
    bool served = false;
    asio::co_spawn(io_,
                   serve(acceptor_, request_done_, std::move(greeting), std::move(answer), &served),
                   [](std::exception_ptr) {});
    for (std::size_t i = 0; i < requests.size(); ++i)
      asio::co_spawn(io_, send_into(client, std::move(requests[i]), &outcomes[i]),
                     [](std::exception_ptr) {});
    const auto all_in = [&] {
      for (const auto& o : outcomes)
        if (!o) return false;
      return true;
    };
    run_until(all_in);
    client.reset();  // closes what it keeps, so the peer's last read ends
    run_until([&] { return served; });
    return outcomes;
  }

 private:
  void run_until(const std::function<bool()>& done) {
    io_.restart();
    while (!done())
      if (io_.run_one_for(std::chrono::seconds{5}) == 0) std::abort();  // stuck: nothing ran
  }

  static asio::awaitable<void> send_into(std::shared_ptr<HttpClient> client,
                                         PreparedRequest request, std::optional<Outcome>* out) {
    out->emplace(co_await client->send(std::move(request)));
  }

  // `acceptor`, `request_done` and `served` belong to the peer, which outlives every run.
  static asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor,
                                     std::function<bool(std::string_view)>& request_done,
                                     std::string greeting, std::vector<std::string_view> answer,
                                     bool* served) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(use_result);
    if (!accept_ec) {
      auto [greeting_ec, g] =
          co_await asio::async_write(socket, asio::buffer(greeting), use_result);
      std::string in;
      char chunk[16384];
      while (!greeting_ec && !request_done(in)) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_result);
        if (ec) break;
        in.append(chunk, n);
      }
      for (std::string_view piece : answer) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece), use_result);
        if (ec) break;
      }
      boost::system::error_code ignored;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      // Read what the client still says (resets, GOAWAY) until it closes: closing first with
      // unread bytes would reset the connection and lose the answer's tail.
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_result);
        if (ec) break;
      }
    }
    *served = true;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::function<bool(std::string_view)> request_done_;
};

}  // namespace zorvane::fuzzing
