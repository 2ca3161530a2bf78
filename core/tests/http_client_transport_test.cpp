// The HTTP clients against real peers on loopback: a node server per test (support/http_peer.js),
// raw Asio sockets for peers that refuse or never finish a handshake. Each test drives its own
// one-thread io_context, which is also the client's executor unless the test says otherwise.
#include "zorvane/http_client.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/http_peer.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::Json;
using testing::SelfSignedCert;
using Outcome = Result<HttpResponse, TransportFailure>;
using Clock = std::chrono::steady_clock;

// Checks the clients from both ends: the outcome a send returns, and the events the peer recorded
// about requests, streams and connections. A fixture test builds a request with post, spawns it
// with start, then turns io_ through run_until or run_until_peer; a client on that executor makes
// progress only while such a loop runs. The spawned coroutine writes its result through a pointer,
// so the optional behind it has to stay in place until it is filled. The descriptor test works
// without the fixture and turns an io_context of its own.
constexpr auto kLimit = 30s;  // no single step of a test may take longer

// The client and the request are taken by value so that they live in the coroutine frame; a
// reference could dangle once the spawning function has returned. `out` is a plain pointer and has
// to outlive the send. It stays empty if the send throws.
asio::awaitable<void> send_into(std::shared_ptr<HttpClient> client, PreparedRequest request,
                                std::optional<Outcome>* out) {
  out->emplace(co_await client->send(std::move(request)));
}

asio::awaitable<void> send_noting_thread(std::shared_ptr<HttpClient> client,
                                         PreparedRequest request, std::optional<Outcome>* out,
                                         std::thread::id* resumed_on) {
  // The thread is noted straight after the await, before anything else can suspend, and `*out` is
  // filled last: a test that sees `*out` set can rely on `*resumed_on` being written.
  Outcome outcome = co_await client->send(std::move(request));
  *resumed_on = std::this_thread::get_id();
  out->emplace(std::move(outcome));
}

std::shared_ptr<const std::string> text(std::string body) {
  return std::make_shared<const std::string>(std::move(body));
}

// A prepared request for tests that expect preparation to succeed; a refusal becomes an exception,
// which fails the test. The zero default timeout does not expire a request at once: an answer
// delayed by 2500 ms still comes through with it.
PreparedRequest post(std::string url, std::string body = "{}",
                     std::chrono::nanoseconds timeout = {}) {
  Result<PreparedRequest> request =
      prepare_json_post(std::move(url), "test-key", text(std::move(body)), timeout);
  if (!request) throw std::runtime_error(request.error().message());
  return *std::move(request);
}

// Flattens a failure into one string, so a check finds its words whether they stand in the
// description or in a nested cause. A description "a" with causes "b" and "c" gives "a | b | c".
std::string joined(const TransportFailure& failure) {
  std::string all = failure.description;
  for (const std::string& cause : failure.causes) all += " | " + cause;
  return all;
}

std::string escaped(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed, would count as
    // less than 0x20 and would be escaped like a control character.
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F ? "\\x" + std::to_string(byte) : std::string(1, c);
  }
  return out;
}

// Collects the values of one header in the order the response holds them, so repeated fields stay
// separate. Names are compared exactly, case included, which is why the callers pass them in lower
// case.
std::vector<std::string> header_values(const HttpResponse& response, std::string_view name) {
  std::vector<std::string> values;
  for (const HttpHeader& header : response.headers)
    if (header.name == name) values.push_back(header.value);
  return values;
}

// Reduces request events to their distinct connection numbers: the size of the set tells how many
// connections carried the requests, however many requests each one took.
std::set<int> connections_of(const std::vector<Json>& requests) {
  std::set<int> ids;
  for (const Json& r : requests) ids.insert(r["connection"].get<int>());
  return ids;
}

// A port on which nothing listens. It stays bound (but not listening) while the test runs,
// so a server started meanwhile by a test running in parallel cannot be given it.
class ClosedPort {
 public:
  ClosedPort() : socket_{io_} {
    socket_.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port. There is no listen() after the bind, so a connect
    // to this port is refused instead of left waiting.
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  // Declared before the socket, so it is constructed first and destroyed last; the socket needs
  // its io_context for its whole life.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

class HttpClients : public ::testing::Test {
 protected:
  // Drops the fixture's references to the clients first, then runs whatever handlers are ready
  // while the io_context still exists. The restart is needed because a context that has run out of
  // work stays stopped and poll() would do nothing. poll() does not wait, so a timer still pending
  // does not hold up the teardown.
  void TearDown() override {
    clients_.clear();
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  std::shared_ptr<HttpClient> client(HttpClientOptions options = {}) {
    auto made = make_http_client(std::move(options), io_.get_executor());
    if (!made) throw std::runtime_error(made.error().description);
    clients_.push_back(*made);
    return *made;
  }
  std::shared_ptr<HttpClient> h1_client(HttpClientOptions options = {}) {
    options.version = HttpVersion::Http1;
    return client(std::move(options));
  }
  // For the tests run over both versions: the client, and the peer's arguments, of one.
  std::shared_ptr<HttpClient> client_of(bool http1) { return http1 ? h1_client() : client(); }
  static std::vector<std::string> peer_args(bool http1) {
    return http1 ? std::vector<std::string>{"--http1"} : std::vector<std::string>{};
  }

  // Runs the io_context until `done()` holds; false when kLimit passes first.
  bool run_until(const std::function<bool()>& done) {
    io_.restart();
    const Clock::time_point limit = Clock::now() + kLimit;
    // The condition is tested between handlers and before the limit, so one that already holds
    // wins even when the time is up. Waiting in slices of 20 ms lets conditions on the clock or on
    // the peer be seen while no handler is ready. A context without work stops itself and has to
    // be restarted, or later calls would return without running anything.
    while (!done()) {
      if (Clock::now() > limit) return false;
      if (io_.run_one_for(20ms) == 0 && io_.stopped()) io_.restart();
    }
    return true;
  }

  // Starts a send; `*out` holds the outcome once it has completed.
  void start(std::shared_ptr<HttpClient> c, PreparedRequest request, std::optional<Outcome>* out,
             asio::cancellation_slot slot = {}) {
    // co_spawn takes the cancellation slot from its completion handler, so emitting the test's
    // signal cancels the coroutine. The default slot is not connected to a signal and changes
    // nothing. The handler drops any exception; `*out` then stays empty and the wait on it runs
    // into its limit.
    asio::co_spawn(io_, send_into(std::move(c), std::move(request), out),
                   asio::bind_cancellation_slot(slot, [](std::exception_ptr) {}));
  }

  // Runs one send to its end on the calling thread. Everything else on io_ advances meanwhile,
  // including accept loops and sends started earlier.
  Outcome send(std::shared_ptr<HttpClient> c, PreparedRequest request) {
    std::optional<Outcome> out;
    start(std::move(c), std::move(request), &out);
    if (!run_until([&] { return out.has_value(); }))
      throw std::runtime_error("send never completed");
    return *std::move(out);
  }

  // Keeps the io_context running while waiting on the peer.
  bool run_until_peer(HttpPeer& peer, const std::function<bool(const std::vector<Json>&)>& done,
                      std::chrono::milliseconds limit = kLimit) {
    const Clock::time_point end = Clock::now() + limit;
    // Reaching `end` also ends the loop with true, so the last wait_for decides whether the peer's
    // events really match. Each look at the peer waits 0 ms; a longer wait would block this thread
    // and with it the client whose traffic is being waited for.
    return run_until([&] { return Clock::now() > end || peer.wait_for(done, 0ms); }) &&
           peer.wait_for(done, 0ms);
  }

  // Runs the io_context for `duration` whatever happens.
  void run_for(std::chrono::milliseconds duration) {
    const Clock::time_point end = Clock::now() + duration;
    run_until([&] { return Clock::now() > end; });
  }

  asio::io_context io_;
  // Declared after io_ and so destroyed before it: clients hold an executor of that context.
  std::vector<std::shared_ptr<HttpClient>> clients_;
};

bool has_event(
    const std::vector<Json>& events, std::string_view kind,
    const std::function<bool(const Json&)>& match = [](const Json&) { return true; }) {
  // The kind is compared before `match` is called, so a predicate may read fields that only events
  // of that kind carry. An event without an "event" field counts as an empty kind.
  return std::any_of(events.begin(), events.end(),
                     [&](const Json& e) { return e.value("event", "") == kind && match(e); });
}

// The peer saw a stream whose path starts with `path` reset by us with CANCEL.
std::function<bool(const std::vector<Json>&)> cancelled(std::string path) {
  // The path moves into the returned function, which therefore stays valid after the caller's
  // string is gone. Only the start is compared, so "/slow" also matches a path with a query behind
  // it.
  return [path = std::move(path)](const std::vector<Json>& events) {
    return has_event(events, "closed", [&](const Json& e) {
      return e["path"].get<std::string>().starts_with(path) && e["rstCode"] == 8;
    });
  };
}

// ---------------------------------------------------------------------------------------------
// HTTP/2

TEST_F(HttpClients, ConcurrentRequestsShareOneConnection) {
  HttpPeer peer;
  auto c = client();
  constexpr int kRequests = 64;
  // Sized before the first send starts: each coroutine holds a pointer to its element, which
  // growing the vector would invalidate. The 100 ms delay makes the sends overlap, so a single
  // connection at the end means they were multiplexed and not merely run in turn.
  std::vector<std::optional<Outcome>> outcomes(kRequests);
  for (auto& out : outcomes) start(c, post(peer.url("/answer?delay=100&body=hello")), &out);
  ASSERT_TRUE(run_until([&] {
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](const auto& o) { return o.has_value(); });
  }));
  for (const auto& out : outcomes) {
    ASSERT_TRUE(*out) << joined(out->error());
    EXPECT_EQ((*out)->status, 200);
    EXPECT_EQ((*out)->body, "hello");
  }
  EXPECT_EQ(peer.requests(kRequests).size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(peer.count("connection"), 1u);
}

TEST_F(HttpClients, ServerReceivesTheClientSettingsAndConnectionWindow) {
  HttpPeer peer;
  ASSERT_TRUE(send(client(), post(peer.url("/answer"))));
  const Json request = peer.requests(1).at(0);
  EXPECT_EQ(request["settings"]["initialWindowSize"], 2097152);
  EXPECT_EQ(request["settings"]["maxFrameSize"], 65536);
  EXPECT_EQ(request["settings"]["enablePush"], false);
  EXPECT_EQ(request["settings"]["maxHeaderListSize"], 256 * 1024);
  // HTTP/2 has no setting for the connection window. It starts at 65535 bytes and grows only
  // through WINDOW_UPDATE, so reaching 2 MiB takes an increment of 2031617.
  EXPECT_EQ(request["connectionWindow"], 2097152);
}

// The expected length is that of the literal {"input":["a"]}, 15 bytes. The path holds %20 to show
// that the query reaches the server as written, neither decoded nor escaped a second time.
TEST_F(HttpClients, RequestCarriesPathQueryHeadersAndBody) {
  HttpPeer peer;
  HttpClientOptions options;
  options.user_agent = "transport-test/1";
  PreparedRequest request = post(peer.url("/answer?x=1&y=%20z"), R"({"input":["a"]})");
  request.headers.push_back(HttpHeader{"X-Mixed-Case", "kept"});
  ASSERT_TRUE(send(client(options), request));

  const Json seen = peer.requests(1).at(0);
  EXPECT_EQ(seen["path"], "/answer?x=1&y=%20z");
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["bodyLength"], 15);
  const Json& headers = seen["headers"];
  EXPECT_EQ(headers[":scheme"], "http");
  EXPECT_EQ(headers[":authority"], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(headers["authorization"], "Bearer test-key");
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_EQ(headers["content-length"], "15");
  EXPECT_EQ(headers["user-agent"], "transport-test/1");
  EXPECT_EQ(headers["x-mixed-case"], "kept");  // HTTP/2 names travel lower-cased
}

TEST_F(HttpClients, AConnectAddressIsReachedWhileTheUrlStillNamesTheHost) {
  for (const bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    HttpPeer peer{peer_args(http1)};
    const std::string authority = "replica.invalid:" + std::to_string(peer.port());
    auto c = client_of(http1);
    // A name that resolves nowhere: the peer is reached through the address alone, and no
    // lookup of the name is made.
    PreparedRequest aimed = post("http://" + authority + "/answer?body=hi");
    aimed.connect_address = "127.0.0.1";
    Outcome outcome = send(c, aimed);
    ASSERT_TRUE(outcome) << joined(outcome.error());
    EXPECT_EQ(outcome->body, "hi");
    const Json headers = peer.requests(1).at(0)["headers"];
    EXPECT_EQ(headers.contains(":authority") ? headers[":authority"] : headers["host"], authority);
  }
}

TEST_F(HttpClients, ResponseKeepsStatusEveryHeaderInOrderAndRawBytes) {
  HttpPeer peer;
  Outcome outcome = send(client(), post(peer.url("/headers")));
  ASSERT_TRUE(outcome) << joined(outcome.error());
  EXPECT_EQ(outcome->status, 201);
  EXPECT_EQ(header_values(*outcome, "x-repeat"), (std::vector<std::string>{"one", "two", "three"}));
  // These two bytes are not valid UTF-8; they have to come through unchanged, without being
  // replaced or converted.
  EXPECT_EQ(header_values(*outcome, "x-latin1"), std::vector<std::string>{"\xE9\xFF"});
  EXPECT_EQ(outcome->body, "with headers");
  // The body string must have room for 64 more bytes behind its content, so a reader can count on
  // that much without a reallocation. The large-body and HTTP/1.1 tests hold their answers to the
  // same rule.
  EXPECT_GE(outcome->body.capacity(), outcome->body.size() + 64);
}

TEST_F(HttpClients, BodiesLargerThanEveryWindowArriveWhole) {
  struct Case {
    const char* why;
    std::size_t upload;
    std::string path;
    std::size_t expected_body;
  };
  // The 20 MB answer is more than nine times the 2 MiB receive window, so it arrives whole only if
  // the client keeps handing window back while it reads. The upload is 12582912 bytes, which the
  // client has to send in many frames.
  const Case cases[] = {
      {"a 20 MB answer", 2, "/big?bytes=20000000", 20'000'000},
      {"a 12 MiB request body", 12u << 20, "/answer?body=done", 4},
  };
  HttpPeer peer;
  auto c = client();
  // Counts the requests sent on this peer, so that requests(sent).back() is the one just made and
  // the final check covers both table rows plus the extra download, three in all.
  std::size_t sent = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Outcome outcome = send(c, post(peer.url(k.path), std::string(k.upload, 'u')));
    ++sent;
    ASSERT_TRUE(outcome) << joined(outcome.error());
    EXPECT_EQ(outcome->body.size(), k.expected_body);
    EXPECT_GE(outcome->body.capacity(), outcome->body.size() + 64);
    EXPECT_EQ(peer.requests(sent).back()["bodyLength"], k.upload);
  }
  // Spot checks of the 26-letter pattern: a lost or repeated frame shifts it.
  Outcome big = send(c, post(peer.url("/big?bytes=3000001")));
  // The expected letter restarts at each full MiB: offset 1048576 is 'a' again, where an unbroken
  // alphabet would give 'w'. Offset 3000000 is the last byte; it lies 902848 into its MiB, and
  // 902848 % 26 = 24 gives 'y'.
  ASSERT_TRUE(big);
  for (std::size_t at : {std::size_t{0}, std::size_t{1} << 20, std::size_t{3000000}})
    EXPECT_EQ(big->body[at], static_cast<char>('a' + (at % (1 << 20)) % 26)) << at;
  EXPECT_EQ(peer.requests(sent + 1).size(), sent + 1);
  EXPECT_EQ(peer.count("connection"), 1u);
}

// A TCP peer that accepts and then never says a word: a TLS handshake with it never ends.
class SilentAcceptor {
 public:
  explicit SilentAcceptor(asio::io_context& io)
      : acceptor_{io, {asio::ip::make_address("127.0.0.1"), 0}} {
    accept();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    // Takes one connection, then arms itself for the next. Destroying the acceptor completes the
    // pending accept with an error, and TearDown may run that handler after the object is gone, so
    // the error is checked before any member is touched.
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      held_.push_back(std::move(socket));
      accept();
    });
  }
  asio::ip::tcp::acceptor acceptor_;
  // Keeps the accepted sockets open. Closing one would end the client's handshake with an error,
  // and the tests need it to hang.
  std::vector<asio::ip::tcp::socket> held_;
};

// One request and the failure expected of it. The last two fields have defaults so that most rows
// can leave them out; a row that sets `before` has to give an empty `url` first, because the
// values are positional.
struct FailureCase {
  const char* why;
  std::string path;  // on the h2c peer unless `url` is set
  std::chrono::milliseconds timeout;
  bool timeout_flag;
  bool connect_flag;
  const char* cause;  // words the causes must contain
  std::string url = {};
  std::string before = {};  // sent first on the same connection, when set
};

// Holds a failure to its two flags, to naming the URL in its description and to its cause, and
// makes sure the API key that post() uses appears nowhere in the text. The ASSERT leaves only this
// function, so the caller carries on with its next case.
void expect_failure(const FailureCase& k, const Outcome& outcome, const std::string& url) {
  ASSERT_FALSE(outcome) << "status " << outcome->status;
  const TransportFailure& failure = outcome.error();
  EXPECT_EQ(failure.timeout, k.timeout_flag) << joined(failure);
  EXPECT_EQ(failure.connect, k.connect_flag) << joined(failure);
  EXPECT_NE(failure.description.find(url), std::string::npos) << joined(failure);
  EXPECT_NE(joined(failure).find(k.cause), std::string::npos) << joined(failure);
  EXPECT_EQ(joined(failure).find("test-key"), std::string::npos);
}

TEST_F(HttpClients, FailuresAreClassifiedAsTimeoutConnectOrNetwork) {
  HttpPeer peer;
  SilentAcceptor silent{io_};
  const ClosedPort closed;
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(closed.port()) + "/v1/embeddings";
  const std::string handshake = "https://127.0.0.1:" + std::to_string(silent.port()) + "/v1";
  // A timeout during the TLS handshake sets both flags, since no connection was usable yet; a
  // timeout on an established one sets only the first. Failures after connecting set neither flag.
  const FailureCase cases[] = {
      {"the server never answers", "/hang", 300ms, true, false, "timed out"},
      {"the TLS handshake never ends", "", 300ms, true, true, "timed out", handshake},
      {"nothing listens", "", 0ms, false, true, "Connection refused (os error 111)", refused},
      {"the server resets the stream", "/reset?code=2", 0ms, false, false, "INTERNAL_ERROR"},
      {"the server drops the connection", "/drop", 0ms, false, false, "connection"},
      {"GOAWAY before the stream was processed", "/goaway", 0ms, false, false, "GOAWAY", "",
       "/answer"},
  };
  // One client serves all the rows, so each case also shows that the failure before it left the
  // client usable.
  auto c = client();
  for (const FailureCase& k : cases) {
    SCOPED_TRACE(k.why);
    const std::string url = k.url.empty() ? peer.url(k.path) : k.url;
    // The drop in the previous row cost the client its connection. This request opens a new one,
    // so the GOAWAY arrives on a connection that has already served an answer.
    if (!k.before.empty()) ASSERT_TRUE(send(c, post(peer.url(k.before))));
    const Clock::time_point started = Clock::now();
    Outcome outcome = send(c, post(url, "{}", k.timeout));
    expect_failure(k, outcome, url);
    if (k.timeout_flag) {
      // The lower bound catches a timeout that fires early, the upper one a timeout that is
      // noticed far too late; five seconds of slack allow for a busy machine.
      EXPECT_GE(Clock::now() - started, k.timeout);
      EXPECT_LT(Clock::now() - started, k.timeout + 5s);
    }
  }
  // The expired request's stream was reset, not left for the server to finish.
  EXPECT_TRUE(run_until_peer(peer, cancelled("/hang"), 2s));
}

// What each client keeps of an answer, the same over HTTP/2 and HTTP/1.1: a successful body up
// to 256 MiB, the first 64 KiB of an error body (the rest is read and dropped), and a header
// list up to 256 KiB. Past a limit, HTTP/2 resets the stream and HTTP/1.1 drops the connection.
struct LimitCase {
  // An answer and what should be left of its body. A body failure does not fail the send: the
  // outcome still holds a response, and body_error says why its body is missing.
  const char* why;
  std::string path;
  std::size_t body_size;
  const char* body_error = nullptr;  // words of the body's failure; none when null
};

constexpr std::size_t kMiB = 1024 * 1024;

TEST_F(HttpClients, BodiesAreKeptUpToTheirLimitsOverBothVersions) {
  const std::string limit = std::to_string(256 * kMiB);
  const std::string over = std::to_string(256 * kMiB + 1);
  const LimitCase cases[] = {
      {"a 200 of exactly the limit arrives whole", "/big?bytes=" + limit, 256 * kMiB},
      {"a 200 announcing a byte more is refused at once", "/big?bytes=" + over, 0,
       "response body exceeds the limit of 256 MiB"},
      {"a 200 without end is refused at the limit", "/endless", 0,
       "response body exceeds the limit of 256 MiB"},
      {"a 503 of 2 MB keeps its head", "/big?status=503&bytes=2000000", 64 * 1024},
  };
  for (const bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    HttpPeer peer{peer_args(http1)};
    auto c = client_of(http1);
    for (const LimitCase& k : cases) {
      SCOPED_TRACE(k.why);
      Outcome outcome = send(c, post(peer.url(k.path)));
      ASSERT_TRUE(outcome) << joined(outcome.error());
      EXPECT_EQ(outcome->body.size(), k.body_size);
      EXPECT_EQ(outcome->body_error.has_value(), k.body_error != nullptr);
      if (outcome->body_error && k.body_error)
        EXPECT_NE(joined(*outcome->body_error).find(k.body_error), std::string::npos)
            << joined(*outcome->body_error);
    }
    if (!http1) EXPECT_TRUE(run_until_peer(peer, cancelled("/endless"), 2s));
    Outcome next = send(c, post(peer.url("/answer?body=still")));
    ASSERT_TRUE(next) << joined(next.error());
    EXPECT_EQ(next->body, "still");
  }
}

// A compressed answer reaches its reader decoded, whichever version carried it; what cannot be
// decoded fails the body (the status stands) in words that name the coding.
TEST_F(HttpClients, CompressedAnswersAreDecodedOrRefusedByNameOverBothVersions) {
  const std::string json = R"({"object":"list","data":[],"model":"m"})";
  struct Case {
    const char* why;
    std::string path;
    std::string body;  // what the reader gets
    const char* body_error = nullptr;
  };
  const Case cases[] = {
      {"gzip", "/coded?coding=gzip", json},
      {"zlib-wrapped deflate", "/coded?coding=deflate", json},
      {"raw deflate", "/coded?coding=deflate-raw", json},
      {"zstd", "/coded?coding=zstd", json},
      {"gzip under zstd", "/coded?coding=gzip-zstd", json},
      {"a 503 in gzip keeps its message", "/coded?coding=gzip&status=503&body=busy", "busy"},
      {"br is refused", "/coded?coding=br", "",
       "The server answered with content-encoding \"br\", which this client does not decode"},
      {"a 503 in br says so", "/coded?coding=br&status=503&body=busy",
       "(The server answered with content-encoding \"br\", which this client does not decode)"},
      {"a cut gzip", "/coded?coding=gzip-cut", "", "gzip: the body ended before"},
      {"a corrupt gzip", "/coded?coding=gzip-bad", "", "gzip: incorrect data check"},
      {"a bomb stops at the limit", "/coded?coding=zstd-bomb", "",
       "response body exceeds the limit of 256 MiB"},
  };
  for (const bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    HttpPeer peer{peer_args(http1)};
    auto c = client_of(http1);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.why);
      Outcome outcome = send(c, post(peer.url(k.path)));
      ASSERT_TRUE(outcome) << joined(outcome.error());
      EXPECT_EQ(outcome->body_error.has_value(), k.body_error != nullptr);
      if (outcome->body_error && k.body_error)
        EXPECT_NE(joined(*outcome->body_error).find(k.body_error), std::string::npos)
            << joined(*outcome->body_error);
      else
        EXPECT_EQ(outcome->body, k.body);
    }
    Outcome next = send(c, post(peer.url("/answer?body=still")));
    ASSERT_TRUE(next) << joined(next.error());
    EXPECT_EQ(next->body, "still");
  }
}

// A field HTTP/1.1 cannot hold was thrown by Beast out of the read's completion handler: the
// exchange then waited for its deadline (none here) and kept its buffers.
TEST_F(HttpClients, HeaderListsAndFieldsPastTheLimitsFailTheSendOverBothVersions) {
  constexpr const char* kList = "response header list exceeds the limit of 256 KiB";
  constexpr const char* kField =
      "response header field exceeds the limit of 65533 bytes (HTTP/1.1)";
  struct Case {
    const char* why;
    std::string path;
    std::size_t fields;    // kept when accepted
    const char* h2_cause;  // null: accepted
    const char* h1_cause;
  };
  // 3000-byte fields: 80 of them stay under 256 KiB however a version counts them, 90 do not.
  const Case cases[] = {
      {"80 fields", "/many-headers?count=80&size=3000", 80, nullptr, nullptr},
      {"90 fields", "/many-headers?count=90&size=3000", 0, kList, kList},
      {"a field of 65,533 bytes", "/many-headers?count=1&size=65533", 1, nullptr, nullptr},
      {"a field of 65,534 bytes", "/many-headers?count=1&size=65534", 1, nullptr, kField},
  };
  for (const bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    HttpPeer peer{peer_args(http1)};
    auto c = client_of(http1);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.why);
      const std::string url = peer.url(k.path);
      Outcome outcome = send(c, post(url));
      if (const char* cause = http1 ? k.h1_cause : k.h2_cause) {
        expect_failure({k.why, k.path, 0ms, false, false, cause}, outcome, url);
      } else {
        ASSERT_TRUE(outcome) << joined(outcome.error());
        EXPECT_EQ(header_values(*outcome, "x-many").size(), k.fields);
      }
    }
    Outcome next = send(c, post(peer.url("/answer?body=still")));
    ASSERT_TRUE(next) << joined(next.error());
    EXPECT_EQ(next->body, "still");
  }
}

TEST_F(HttpClients, AfterALostConnectionTheNextRequestOpensANewOne) {
  struct Case {
    const char* why;
    std::string path;
    bool first_succeeds;
  };
  const Case cases[] = {
      {"GOAWAY for the stream", "/goaway", false},
      {"connection dropped", "/drop", false},
      {"graceful close after the answer", "/close-after", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // A new peer and a new client for each case, so the two connections counted at the end belong
    // to this case alone.
    HttpPeer peer;
    auto c = client();
    EXPECT_EQ(bool(send(c, post(peer.url(k.path)))), k.first_succeeds);
    // Waits until the peer reports the close, with io_ running so that the client can take part in
    // it. Sending at once would race against the end of the old connection.
    ASSERT_TRUE(run_until_peer(
        peer, [](const auto& events) { return has_event(events, "connection-closed"); }));
    Outcome next = send(c, post(peer.url("/answer?body=again")));
    ASSERT_TRUE(next) << joined(next.error());
    EXPECT_EQ(next->body, "again");
    EXPECT_EQ(connections_of(peer.requests(2)).size(), 2u);
  }
}

TEST_F(HttpClients, AbortResetsItsStreamAtOnceAndTheOthersCarryOn) {
  HttpPeer peer;
  auto c = client();
  std::optional<Outcome> aborted;
  std::optional<Outcome> survivor;
  asio::cancellation_signal abort;
  // The peer sends one chunk and then stays silent: only a reset we flush at once reaches it
  // before the survivor's answer makes us read again.
  start(c, post(peer.url("/slow?chunks=100&interval=60000&size=4096")), &aborted, abort.slot());
  // The survivor shares the connection with the stream about to be aborted. Its 2500 ms delay
  // leaves time to see the reset arrive before any answer gives the client something to read.
  start(c, post(peer.url("/answer?delay=2500&body=alive")), &survivor);
  ASSERT_TRUE(run_until_peer(peer, [](const auto& events) { return has_event(events, "chunk"); }));
  run_for(50ms);  // the chunk reaches us: the transfer is under way
  ASSERT_FALSE(aborted.has_value());

  abort.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return aborted.has_value(); }));
  EXPECT_FALSE(*aborted);
  ASSERT_TRUE(run_until_peer(peer, cancelled("/slow"), 2s));
  EXPECT_FALSE(survivor.has_value()) << "the reset waited for the next read";

  ASSERT_TRUE(run_until([&] { return survivor.has_value(); }));
  ASSERT_TRUE(*survivor) << joined(survivor->error());
  EXPECT_EQ((*survivor)->body, "alive");
  // Both requests went over one connection: the abort ended its stream and left the connection
  // open.
  EXPECT_EQ(connections_of(peer.requests(2)).size(), 1u);
}

// The request has no timeout and the acceptor stays silent, so only the signal can end it. The
// request to another peer afterwards shows that the abandoned attempt does not block the client.
TEST_F(HttpClients, AbortWhileConnectingGivesUpTheAttempt) {
  SilentAcceptor silent{io_};
  HttpPeer peer;
  auto c = client();
  std::optional<Outcome> aborted;
  asio::cancellation_signal abort;
  start(c, post("https://127.0.0.1:" + std::to_string(silent.port()) + "/v1"), &aborted,
        abort.slot());
  run_for(100ms);  // connected, stuck in the TLS handshake
  ASSERT_FALSE(aborted.has_value());
  abort.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return aborted.has_value(); }));
  EXPECT_FALSE(*aborted);
  Outcome next = send(c, post(peer.url("/answer?body=unaffected")));
  ASSERT_TRUE(next) << joined(next.error());
  EXPECT_EQ(next->body, "unaffected");
}

TEST_F(HttpClients, IdleConnectionIsReusedThenClosedAfterTheIdleTimeout) {
  HttpPeer peer;
  HttpClientOptions options;
  // Short enough to wait for, yet long enough for the two requests above the wait to follow each
  // other without the connection expiring between them.
  options.idle_timeout = 300ms;
  auto c = client(options);
  ASSERT_TRUE(send(c, post(peer.url("/answer"))));
  ASSERT_TRUE(send(c, post(peer.url("/answer"))));
  EXPECT_EQ(connections_of(peer.requests(2)).size(), 1u);
  EXPECT_EQ(peer.count("connection-closed"), 0u);

  const Clock::time_point idle_since = Clock::now();
  ASSERT_TRUE(run_until_peer(
      peer, [](const auto& events) { return has_event(events, "connection-closed"); }, 10s));
  // The clock is read a little after the last answer, when the client's idle time has already
  // begun, so the measured time may come out just under 300 ms. The bound of 250 ms allows for
  // that.
  EXPECT_GE(Clock::now() - idle_since, 250ms);
  ASSERT_TRUE(send(c, post(peer.url("/answer"))));
  EXPECT_EQ(connections_of(peer.requests(3)), (std::set<int>{1, 2}));
}

// What a failed call asks of its clients: no connection kept idle, neither the idle one nor the
// one still busy when asked, whose answer still arrives whole.
TEST_F(HttpClients, DropIdleClosesIdleConnectionsAtOnceAndBusyOnesOnceTheyAreDone) {
  for (const bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    HttpPeer peer{peer_args(http1)};
    auto c = client_of(http1);
    std::optional<Outcome> first[2];
    for (auto& out : first) start(c, post(peer.url("/answer?delay=100")), &out);
    ASSERT_TRUE(run_until([&] { return first[0] && first[1]; }));
    std::optional<Outcome> busy;
    start(c, post(peer.url("/answer?delay=300&body=busy")), &busy);
    ASSERT_TRUE(run_until_peer(peer, [](const auto& events) {
      return std::count_if(events.begin(), events.end(),
                           [](const Json& e) { return e.value("event", "") == "request"; }) == 3;
    }));
    c->drop_idle();
    const auto closed = [](std::size_t n) {
      return [n](const std::vector<Json>& events) {
        return static_cast<std::size_t>(std::count_if(
                   events.begin(), events.end(),
                   [](const Json& e) { return e.value("event", "") == "connection-closed"; })) >= n;
      };
    };
    // HTTP/2 has had every request on one connection, HTTP/1.1 two: the idle one goes first.
    if (http1) {
      ASSERT_TRUE(run_until_peer(peer, closed(1), 10s));
      EXPECT_FALSE(busy.has_value());
    }
    ASSERT_TRUE(run_until([&] { return busy.has_value(); }));
    ASSERT_TRUE(*busy) << joined(busy->error());
    EXPECT_EQ((*busy)->body, "busy");
    EXPECT_TRUE(run_until_peer(peer, closed(http1 ? 2 : 1), 10s));
    ASSERT_TRUE(send(c, post(peer.url("/answer"))));  // on a new connection
    EXPECT_EQ(peer.count("connection"), http1 ? 3u : 2u);
  }
}

// Five overlapping requests meet a limit of two streams per connection. All have to succeed, and
// the total stays at two connections including the one from the first request: requests beyond the
// limit do not each open their own.
TEST_F(HttpClients, OpensAnotherConnectionOnlyWhenTheStreamLimitIsReached) {
  HttpPeer peer{{"--max-streams", "2"}};
  auto c = client();
  ASSERT_TRUE(send(c, post(peer.url("/answer"))));  // the server's limit is known from here on
  std::vector<std::optional<Outcome>> outcomes(5);
  for (auto& out : outcomes) start(c, post(peer.url("/answer?delay=300")), &out);
  ASSERT_TRUE(run_until([&] {
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](const auto& o) { return o.has_value(); });
  }));
  for (const auto& out : outcomes) EXPECT_TRUE(*out) << joined(out->error());
  EXPECT_EQ(connections_of(peer.requests(6)).size(), 2u);
}

// Requests that come before the server's SETTINGS wait on the one connection being made; those
// its stream limit leaves no room for once SETTINGS arrive must not open streams there.
TEST_F(HttpClients, RequestsBeforeTheFirstSettingsKeepToTheServersStreamLimit) {
  constexpr std::size_t kLimit = 2;
  constexpr std::size_t kBurst = 7;
  HttpPeer peer{{"--max-streams", std::to_string(kLimit)}};
  auto c = client();
  std::vector<std::optional<Outcome>> outcomes(kBurst);
  for (auto& out : outcomes) start(c, post(peer.url("/answer?delay=200")), &out);
  ASSERT_TRUE(run_until([&] {
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](const auto& o) { return o.has_value(); });
  }));
  for (const auto& out : outcomes) EXPECT_TRUE(*out) << joined(out->error());
  ASSERT_EQ(peer.requests(kBurst).size(), kBurst);
  std::vector<Json> events;
  ASSERT_TRUE(peer.wait_for(
      [&](const std::vector<Json>& all) {
        events = all;
        return std::count_if(all.begin(), all.end(), [](const Json& e) {
                 return e.value("event", "") == "closed";
               }) >= static_cast<std::ptrdiff_t>(kBurst);
      },
      10s));
  // A stream is open at the server from its request record to its close record.
  std::map<int, std::size_t> open;
  std::size_t most = 0;
  for (const Json& e : events) {
    const std::string event = e.value("event", "");
    if (event == "request") most = std::max(most, ++open[e["connection"].get<int>()]);
    if (event == "closed") {
      --open[e["connection"].get<int>()];
      EXPECT_EQ(e.value("rstCode", 0), 0) << e.dump();
    }
  }
  EXPECT_EQ(most, kLimit);
}

// A stream that ends without an answer from the server (its deadline passed) makes room for the
// exchange waiting behind it at once, not at the connection's next read.
TEST_F(HttpClients, AStreamThatTimesOutMakesRoomForTheNextWaiting) {
  HttpPeer peer{{"--max-streams", "1"}};
  auto c = client();
  std::optional<Outcome> hung;
  std::optional<Outcome> next;
  start(c, post(peer.url("/hang"), "{}", 300ms), &hung);
  start(c, post(peer.url("/answer?body=next")), &next);
  ASSERT_TRUE(run_until([&] { return hung && next; }));
  ASSERT_FALSE(*hung);
  EXPECT_TRUE(hung->error().timeout) << joined(hung->error());
  ASSERT_TRUE(*next) << joined(next->error());
  EXPECT_EQ((*next)->body, "next");
  EXPECT_EQ(connections_of(peer.requests(2)).size(), 1u);
}

// Bytes from hex digits; spaces only separate fields for the reader.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

// An HTTP/2 server of hand-built frames, for what node's http2 will not send: an empty SETTINGS
// on accept, then `answer` in one write once the client's first request has ended (a frame on
// stream 1 with END_STREAM). Afterwards it reads and drops whatever comes until the client
// closes. One connection.
class FramePeer {
 public:
  FramePeer(asio::io_context& io, std::string answer)
      : acceptor_{io, {asio::ip::make_address("127.0.0.1"), 0}} {
    asio::co_spawn(io, serve(acceptor_, std::move(answer), &answered_), [](std::exception_ptr) {});
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string{path};
  }
  bool answered() const { return answered_; }

 private:
  // `acceptor` and `answered` belong to the FramePeer, which outlives the io_context's run.
  static asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, std::string answer,
                                     bool* answered) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(use_result);
    if (accept_ec) co_return;
    const std::string settings = from_hex("000000 04 00 00000000");
    auto [settings_ec, n] = co_await asio::async_write(socket, asio::buffer(settings), use_result);
    if (settings_ec) co_return;
    std::string in;
    std::size_t at = 24;  // past the client's preface
    char chunk[16384];
    for (;;) {
      auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), use_result);
      if (ec) co_return;
      in.append(chunk, got);
      while (!*answered && in.size() >= at + 9) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[at + i]); };
        const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        const bool request_ended = (byte(3) == 0 || byte(3) == 1) && (byte(4) & 1) != 0 &&
                                   byte(5) == 0 && byte(6) == 0 && byte(7) == 0 && byte(8) == 1;
        if (in.size() < at + 9 + length) break;
        at += 9 + length;
        if (!request_ended) continue;
        *answered = true;
        auto [write_ec, written] =
            co_await asio::async_write(socket, asio::buffer(answer), use_result);
        if (write_ec) co_return;
      }
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  bool answered_ = false;
};

// One request to a FramePeer answering with `answer`: 0 when it succeeded with status 200.
int answer_code(std::string answer) {
  asio::io_context io;
  FramePeer peer{io, std::move(answer)};
  auto client = make_http_client({}, io.get_executor());
  if (!client) return 10;
  std::optional<Outcome> out;
  asio::co_spawn(io, send_into(*client, post(peer.url("/answer"), "{}", 10s), &out),
                 [](std::exception_ptr) {});
  const Clock::time_point limit = Clock::now() + 10s;
  while (!out && Clock::now() < limit) io.run_one_for(20ms);
  return !out ? 11 : !*out ? 12 : (*out)->status != 200 ? 13 : 0;
}

// A connection error detected while the connection drains must not re-enter nghttp2's receive
// call: the session is ended once that call has returned. Before, the stream's close ended the
// session from inside it and the next malformed frame aborted the process, so each case runs
// in a child process.
TEST(FramesWhileDraining, AStreamThatEndsAfterGoawayThenAMalformedFrameLeaveTheProcessAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string head_goaway_end =
      "000001 01 04 00000001 88"                 // HEADERS :status 200
      "000008 07 00 00000000 00000001 00000000"  // GOAWAY, last stream 1, NO_ERROR
      "000000 00 01 00000001";                   // DATA, empty, END_STREAM
  struct Case {
    const char* why;
    std::string then;
  };
  const Case cases[] = {
      {"a WINDOW_UPDATE of 3 bytes", "000003 08 00 00000001 000001"},
      {"a PING of 3 bytes", "000003 06 00 00000000 000000"},
      {"a DATA frame on stream 0", "000001 00 00 00000000 61"},
      {"nothing more", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_EXIT(std::_Exit(answer_code(from_hex(head_goaway_end + k.then))),
                ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(HttpClients, CallerOnAnotherExecutorIsResumedThereAndCanAbort) {
  HttpPeer peer;
  asio::io_context client_io;
  // Keeps run() from returning before the client has given the context any work; without it the
  // thread could end at once.
  auto guard = asio::make_work_guard(client_io);
  std::thread client_thread{[&] { client_io.run(); }};
  // Made directly and not through client(), because this client runs on client_io and not on the
  // fixture's context.
  auto made = make_http_client({}, client_io.get_executor());
  ASSERT_TRUE(made);
  std::shared_ptr<HttpClient> c = *std::move(made);

  std::optional<Outcome> answered;
  std::optional<Outcome> aborted;
  asio::cancellation_signal abort;
  std::thread::id resumed_on;
  asio::co_spawn(io_,
                 send_noting_thread(c, post(peer.url("/answer?body=hop")), &answered, &resumed_on),
                 [](std::exception_ptr) {});
  start(c, post(peer.url("/hang")), &aborted, abort.slot());
  ASSERT_TRUE(run_until([&] { return answered.has_value(); }));
  EXPECT_EQ(resumed_on, std::this_thread::get_id());  // io_ runs here, the client elsewhere
  ASSERT_TRUE(*answered) << joined(answered->error());
  EXPECT_EQ((*answered)->body, "hop");
  ASSERT_TRUE(run_until_peer(peer, [](const auto& events) {
    return has_event(events, "request", [](const Json& e) { return e["path"] == "/hang"; });
  }));
  // The signal is emitted on the thread that runs io_, where the waiting coroutine lives. The
  // cancellation then has to cross to client_io to reset the stream, which the peer's event
  // confirms.
  abort.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return aborted.has_value(); }));
  EXPECT_TRUE(run_until_peer(peer, cancelled("/hang"), 5s));

  c.reset();  // closes its connections on client_io, which then runs out of work
  // The guard has to go before the join: while it exists run() does not return, and the join would
  // wait forever.
  guard.reset();
  client_thread.join();
}

// ---------------------------------------------------------------------------------------------
// TLS

TEST_F(HttpClients, TlsVerifiesChainAndHostAgainstTheTrustedRoots) {
  SelfSignedCert good{"DNS:localhost,IP:127.0.0.1"};
  SelfSignedCert elsewhere{"DNS:elsewhere.invalid"};
  HttpPeer h2{{"--tls", good.cert_path(), good.key_path()}};
  HttpPeer wrong_host{{"--tls", elsewhere.cert_path(), elsewhere.key_path()}};
  struct Case {
    const char* why;
    std::string url;
    std::string extra_roots;
    bool accepted;
    const char* cause;
  };
  const Case cases[] = {
      {"self-signed, built-in roots only", h2.url("/answer", "https", "localhost"), "", false,
       "certificate"},
      {"trusted, by name", h2.url("/answer", "https", "localhost"), good.pem(), true, ""},
      {"trusted, by IP address", h2.url("/answer", "https"), good.pem(), true, ""},
      {"trusted, but for another host", wrong_host.url("/answer", "https"), elsewhere.pem(), false,
       "certificate"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    HttpClientOptions options;
    options.extra_roots_pem = k.extra_roots;
    Outcome outcome = send(client(options), post(k.url));
    if (k.accepted) {
      ASSERT_TRUE(outcome) << joined(outcome.error());
      EXPECT_EQ(outcome->status, 200);
    } else {
      expect_failure({k.why, "", 0ms, false, true, k.cause}, outcome, k.url);
    }
  }
}

// The PEM markers are in order but the content cannot be decoded. That has to surface as an error
// when the client is made, not at the first handshake, while default options succeed.
TEST_F(HttpClients, ClientSetupFailsOnlyForUnusableExtraRoots) {
  HttpClientOptions options;
  options.extra_roots_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto made = make_http_client(options, io_.get_executor());
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().description.empty());
  EXPECT_TRUE(make_http_client({}, io_.get_executor()));
}

TEST_F(HttpClients, ServerNameReplacesTheUrlsHostInSniAndTheCheck) {
  SelfSignedCert named{"DNS:inference.internal"};
  HttpPeer peer{{"--tls", named.cert_path(), named.key_path()}};
  const std::string url = peer.url("/answer", "https");  // 127.0.0.1, not in the certificate
  struct Case {
    const char* why;
    std::string server_name;
    bool accepted;
    const char* cause;
  };
  const Case cases[] = {
      {"the URL's address is not in the certificate", "", false, "not for 127.0.0.1"},
      {"the certificate's name", "inference.internal", true, ""},
      {"another name", "other.internal", false, "not for other.internal"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    HttpClientOptions options;
    options.extra_roots_pem = named.pem();
    options.server_name = k.server_name;
    Outcome outcome = send(client(options), post(url));
    if (k.accepted) {
      ASSERT_TRUE(outcome) << joined(outcome.error());
      EXPECT_EQ(outcome->status, 200);
    } else {
      expect_failure({k.why, "", 0ms, false, true, k.cause}, outcome, url);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST(PrepareJsonPost, RejectsKeysThatWouldBreakAHeader) {
  // A key becomes part of a header line, so CR, LF and other control characters have to be
  // refused. The string with a NUL is given its length of 8, because the constructor would
  // otherwise stop at the NUL and leave just "sk-".
  const std::string bad_keys[] = {
      "sk-123\r\nx-injected: 1",
      "sk-123\nx",
      "sk-123\r",
      std::string{"sk-\0-123", 8},
      "sk-\x01-123",
      "sk-\x7f-123",
      "sk-\x1b[31m",
  };
  for (const std::string& key : bad_keys) {
    SCOPED_TRACE(escaped(key));
    Result<PreparedRequest> request =
        prepare_json_post("http://127.0.0.1:1/v1", key, text("{}"), 0s);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind(), ErrorKind::InvalidParameter);
    // The bad keys all begin with "sk-", so finding that prefix in the message would mean that the
    // error repeats the key.
    EXPECT_EQ(request.error().message().find("sk-"), std::string::npos) << "the key leaked";
  }
  // Not every unusual byte is refused: a tab and bytes above 0x7F, such as the two that encode é,
  // are passed through unchanged.
  const std::string good_keys[] = {"sk-123", "with\ttab", "caf\xC3\xA9", ""};
  for (const std::string& key : good_keys) {
    Result<PreparedRequest> request =
        prepare_json_post("http://127.0.0.1:1/v1", key, text("{}"), 5s);
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(request->headers.at(0).name, "authorization");
    EXPECT_EQ(request->headers.at(0).value, "Bearer " + key);
    EXPECT_EQ(request->headers.at(1).value, "application/json");
    EXPECT_EQ(request->timeout, 5s);
  }
}

// Refused while the request is prepared, before any connection is involved. A space matters as
// much as a line break, since it separates the parts of an HTTP/1.1 request line. The length 20 is
// the 19 visible characters plus the NUL.
TEST(PrepareJsonPost, RejectsUrlsThatCouldSmuggleARequest) {
  const std::string bad_urls[] = {
      "http://127.0.0.1:1/v1 HTTP/1.1\r\nHost: x",
      "http://127.0.0.1:1/v1\nx",
      "http://127.0.0.1:1/a b",
      std::string{"http://127.0.0.1:1/\0", 20},
      "http://127.0.0.1:1/\t",
  };
  for (const std::string& url : bad_urls) {
    Result<PreparedRequest> request = prepare_json_post(url, "k", text("{}"), 0s);
    ASSERT_FALSE(request);
    // Cannot be sent: a network failure, which the caller does not retry.
    EXPECT_EQ(request.error().kind(), ErrorKind::Network);
    // rfind with position 0 looks only at the very start, so a result of 0 means the message
    // begins with these words.
    EXPECT_EQ(request.error().message().rfind("URL contains a space or control character: ", 0),
              0u);
  }
}

TEST_F(HttpClients, MalformedUrlFailsAsANetworkErrorWithoutConnecting) {
  const char* urls[] = {"not a url",
                        "ftp://127.0.0.1/x",
                        "http:///path",
                        "http://127.0.0.1:99999/",
                        "http://user:hunter2pw@127.0.0.1/",
                        "http:user:hunter2pw@127.0.0.1:1/"};
  auto c = client();
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    PreparedRequest request;
    request.url = url;
    request.body = text("{}");
    Outcome outcome = send(c, request);
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().timeout);
    EXPECT_FALSE(outcome.error().connect);
    EXPECT_FALSE(outcome.error().causes.empty());
    // The URL is named, its password never.
    EXPECT_EQ(joined(outcome.error()).find("hunter2pw"), std::string::npos)
        << joined(outcome.error());
  }
  Result<PreparedRequest> request =
      prepare_json_post("http://u:hunter2pw@h/a b", "k", text(""), 0s);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(),
            "URL contains a space or control character: http://[redacted]@h/a b");
}

// ---------------------------------------------------------------------------------------------
// HTTP/1.1

TEST_F(HttpClients, Http1KeepsConnectionsAliveAndReusesThem) {
  HttpPeer peer{{"--http1"}};
  auto c = h1_client();
  // Sent one after another, so each request finds the connection of the previous one idle. The 503
  // status shows that an error answer does not cost the connection either.
  for (int i = 0; i < 3; ++i) {
    Outcome outcome = send(c, post(peer.url("/answer?status=503&body=busy")));
    ASSERT_TRUE(outcome) << joined(outcome.error());
    EXPECT_EQ(outcome->status, 503);
    EXPECT_EQ(outcome->body, "busy");
    EXPECT_EQ(header_values(*outcome, "content-type"), std::vector<std::string>{"text/plain"});
    EXPECT_GE(outcome->body.capacity(), outcome->body.size() + 64);
  }
  EXPECT_EQ(connections_of(peer.requests(3)).size(), 1u);

  // Concurrent exchanges each need a connection; afterwards all of them are reused.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::optional<Outcome>> outcomes(3);
    for (auto& out : outcomes) start(c, post(peer.url("/answer?delay=200")), &out);
    ASSERT_TRUE(run_until([&] {
      return std::all_of(outcomes.begin(), outcomes.end(),
                         [](const auto& o) { return o.has_value(); });
    }));
    for (const auto& out : outcomes) EXPECT_TRUE(*out) << joined(out->error());
  }
  // The first round reuses the one idle connection and opens two more; the second finds all three
  // idle. That makes 3 + 2 * 3 = 9 requests on three connections.
  EXPECT_EQ(connections_of(peer.requests(9)).size(), 3u);
  const Json request = peer.requests(9).at(0);
  EXPECT_EQ(request["headers"]["authorization"], "Bearer test-key");
  EXPECT_EQ(request["headers"]["host"], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(request["bodyLength"], 2);
}

// The first round opens three connections, of which one is kept. The second reuses that one and
// opens two more, which gives 3 + 2 = 5 for six requests.
TEST_F(HttpClients, Http1KeepsAtMostMaxIdlePerHost) {
  HttpPeer peer{{"--http1"}};
  HttpClientOptions options;
  options.max_idle_per_host = 1;
  auto c = h1_client(options);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::optional<Outcome>> outcomes(3);
    for (auto& out : outcomes) start(c, post(peer.url("/answer?delay=200")), &out);
    ASSERT_TRUE(run_until([&] {
      return std::all_of(outcomes.begin(), outcomes.end(),
                         [](const auto& o) { return o.has_value(); });
    }));
  }
  EXPECT_EQ(connections_of(peer.requests(6)).size(), 5u);  // one kept from the first round
}

// The HTTP/1.1 counterpart of the HTTP/2 failure table, with the same flags expected. The closing
// request shows that the shared client still works after a timeout, a refusal and a drop.
TEST_F(HttpClients, Http1FailuresAreClassifiedAsTimeoutConnectOrNetwork) {
  HttpPeer peer{{"--http1"}};
  const ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/v1/rerank";
  const FailureCase cases[] = {
      {"the server never answers", "/hang", 300ms, true, false, "timed out"},
      {"nothing listens", "", 0ms, false, true, "Connection refused", refused},
      {"the server drops the connection", "/drop", 0ms, false, false, "connection"},
  };
  auto c = h1_client();
  for (const FailureCase& k : cases) {
    SCOPED_TRACE(k.why);
    const std::string url = k.url.empty() ? peer.url(k.path) : k.url;
    expect_failure(k, send(c, post(url, "{}", k.timeout)), url);
  }
  EXPECT_TRUE(send(c, post(peer.url("/answer"))));
}

// HTTP/1.1 has no way to cancel one exchange and keep the connection, so the abort has to close
// it. The next request therefore travels on a second connection.
TEST_F(HttpClients, Http1AbortClosesThatConnection) {
  HttpPeer peer{{"--http1"}};
  auto c = h1_client();
  std::optional<Outcome> aborted;
  asio::cancellation_signal abort;
  start(c, post(peer.url("/hang")), &aborted, abort.slot());
  ASSERT_TRUE(
      run_until_peer(peer, [](const auto& events) { return has_event(events, "request"); }));
  abort.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return aborted.has_value(); }));
  EXPECT_FALSE(*aborted);
  EXPECT_TRUE(run_until_peer(
      peer, [](const auto& events) { return has_event(events, "connection-closed"); }, 2s));
  Outcome next = send(c, post(peer.url("/answer?body=fresh")));
  ASSERT_TRUE(next) << joined(next.error());
  EXPECT_EQ(next->body, "fresh");
  EXPECT_EQ(connections_of(peer.requests(2)).size(), 2u);
}

// The same peer is tried twice: a client with only the built-in roots has to refuse it as a
// connect failure, and one given the certificate as an extra root gets its answer.
TEST_F(HttpClients, Http1OverTlsWithTheSameVerification) {
  SelfSignedCert cert{"DNS:localhost,IP:127.0.0.1"};
  HttpPeer peer{{"--http1", "--tls", cert.cert_path(), cert.key_path()}};
  const std::string url = peer.url("/answer?body=secure", "https", "localhost");
  Outcome rejected = send(h1_client(), post(url));
  expect_failure({"untrusted", "", 0ms, false, true, "certificate"}, rejected, url);
  HttpClientOptions options;
  options.extra_roots_pem = cert.pem();
  Outcome accepted = send(h1_client(options), post(url));
  ASSERT_TRUE(accepted) << joined(accepted.error());
  EXPECT_EQ(accepted->body, "secure");
}

// ---------------------------------------------------------------------------------------------
// Out of file descriptors

// Every descriptor of the process but `spare` is taken until this is destroyed: the soft limit
// comes down (far below the hard one, so that filling it is quick) and /dev/null fills the rest.
class DescriptorsHeld {
 public:
  // The old limit is saved before it is lowered, for the destructor to restore. Lowering closes
  // nothing already open; it makes open() fail once no number below 256 is free, which ends the
  // loop. Closing `spare` entries then frees exactly that many, as long as enough were held.
  explicit DescriptorsHeld(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  // A copy would close the same descriptor numbers a second time, by when they may belong to
  // something else, and would restore the limit twice.
  DescriptorsHeld(const DescriptorsHeld&) = delete;
  DescriptorsHeld& operator=(const DescriptorsHeld&) = delete;
  ~DescriptorsHeld() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// UBSan checks each dynamic type it has not seen yet by reading the object through a pipe, and
// aborts when it cannot make one: a process out of descriptors cannot run under it.
#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
#define ZORVANE_TYPE_CHECKS_NEED_DESCRIPTORS 1
#endif
#endif

// A fresh io_context per case: its reactor (an eventfd, an epoll instance, a timerfd) is made
// with its first socket or timer, so with fewer than three spare that is what fails, and with
// three it is socket().
TEST(OutOfDescriptors, AnExchangeFailsAsAConnectFailureNamingTheCauseAndTheClientRecovers) {
#ifdef ZORVANE_TYPE_CHECKS_NEED_DESCRIPTORS
  GTEST_SKIP() << "UBSan needs descriptors of its own";
#endif
  // Both peers are started before any descriptors are taken, since starting and reaching them
  // needs descriptors too.
  HttpPeer h2_peer;
  HttpPeer h1_peer{{"--http1"}};
  struct Case {
    const char* why;
    HttpVersion version;
    int spare;
  };
  const Case cases[] = {
      {"HTTP/2, none spare", HttpVersion::Http2, 0},
      {"HTTP/2, one spare", HttpVersion::Http2, 1},
      {"HTTP/2, three spare", HttpVersion::Http2, 3},
      {"HTTP/1.1, none spare", HttpVersion::Http1, 0},
      {"HTTP/1.1, one spare", HttpVersion::Http1, 1},
      {"HTTP/1.1, three spare", HttpVersion::Http1, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    asio::io_context io;
    HttpClientOptions options;
    options.version = k.version;
    // The client is made while descriptors are still available, so the shortage hits the exchange
    // and not the setup.
    auto client = make_http_client(std::move(options), io.get_executor());
    ASSERT_TRUE(client) << client.error().description;
    const std::string url = (k.version == HttpVersion::Http2 ? h2_peer : h1_peer).url("/answer");
    // Stands in for the fixture's send on this case's own context. The loop allows 10 s, twice the
    // request's timeout, so a request that merely timed out would still complete and then fail the
    // check on its timeout flag.
    auto send = [&](std::optional<Outcome>& out) {
      asio::co_spawn(io, send_into(*client, post(url, "{}", 5s), &out), [](std::exception_ptr) {});
      const Clock::time_point limit = Clock::now() + 10s;
      while (!out && Clock::now() < limit)
        if (io.run_one_for(20ms) == 0 && io.stopped()) io.restart();
    };
    std::optional<Outcome> starved;
    {
      // The scope frees the descriptors again before the checks below and before the second send,
      // which needs them to connect.
      DescriptorsHeld held{k.spare};
      send(starved);
    }
    ASSERT_TRUE(starved) << "never completed";
    ASSERT_FALSE(*starved) << "status " << (*starved)->status;
    const TransportFailure& failure = starved->error();
    // Running out of descriptors has to count as a connect failure, with the system's message for
    // error 24, EMFILE, kept among the causes and not lost behind a general one.
    EXPECT_TRUE(failure.connect) << joined(failure);
    EXPECT_FALSE(failure.timeout) << joined(failure);
    EXPECT_NE(joined(failure).find("Too many open files (os error 24)"), std::string::npos)
        << joined(failure);
    std::optional<Outcome> after;
    // The same client on the same context has to succeed now: the failed attempt must not leave
    // behind state that blocks a new connection.
    send(after);
    ASSERT_TRUE(after) << "never completed";
    EXPECT_TRUE(*after) << joined(after->error());
  }
}

// ---------------------------------------------------------------------------------------------
// The HTTP spoken: what each client says of a server that speaks the other one, and the
// automatic client's choice

// A TCP peer that closes each connection as soon as it has accepted it, counting them.
class ClosingAcceptor {
 public:
  explicit ClosingAcceptor(asio::io_context& io)
      : acceptor_{io, {asio::ip::make_address("127.0.0.1"), 0}} {
    accept();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string{path};
  }
  int accepted() const { return accepted_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      socket.close();
      accept();
    });
  }
  asio::ip::tcp::acceptor acceptor_;
  int accepted_ = 0;
};

TEST_F(HttpClients, AServerOfTheOtherHttpGetsOneMessageNamingWhatItSpokeAndTheOptionToPass) {
  SelfSignedCert cert{"IP:127.0.0.1"};
  HttpPeer h1{{"--http1"}};
  HttpPeer h1_tls{{"--http1", "--tls", cert.cert_path(), cert.key_path()}};
  HttpPeer h2;
  HttpPeer h2_tls{{"--tls", cert.cert_path(), cert.key_path()}};
  ClosingAcceptor closing{io_};
  struct Case {
    const char* why;
    HttpVersion version;
    std::string url;
    std::string origin;
    const char* what;
    const char* pass;
    // What a peer on Node 18 does instead: its TLS server picks no protocol where later ones
    // refuse the offer, and its HTTP/2 server then answers HTTP/1 with a 403 of its own.
    const char* what_before_node_20 = nullptr;
    bool answered_before_node_20 = false;
  };
  const std::string h1_http = h1.url("", "http"), h1_https = h1_tls.url("", "https");
  const std::string h2_http = h2.url("", "http"), h2_https = h2_tls.url("", "https");
  const std::string closing_http = closing.url("");
  const Case cases[] = {
      {"HTTP/2 to an HTTP/1.1 server", HttpVersion::Http2, h1_http + "/answer", h1_http,
       "answered in HTTP/1.1, not HTTP/2", "{ http: '1.1' } or { http: 'auto' }"},
      {"HTTP/2 to a server that closes on the preface", HttpVersion::Http2,
       closing_http + "/answer", closing_http,
       "closed the connection on the HTTP/2 preface without a SETTINGS frame",
       "{ http: '1.1' } or { http: 'auto' }"},
      {"HTTP/2 over TLS to an HTTP/1.1 server", HttpVersion::Http2, h1_https + "/answer", h1_https,
       "refused h2 in TLS ALPN", "{ http: '1.1' } or { http: 'auto' }",
       "chose no protocol in TLS ALPN, so HTTP/1.1, not HTTP/2"},
      // Its SETTINGS, and its GOAWAY when that came in the same read.
      {"HTTP/1.1 to an h2c server", HttpVersion::Http1, h2_http + "/answer", h2_http,
       "answered in HTTP/2 (a ", "{ http: '2' } or { http: 'auto' }"},
      {"HTTP/1.1 over TLS to an HTTP/2-only server", HttpVersion::Http1, h2_https + "/answer",
       h2_https, "refused http/1.1 in TLS ALPN", "{ http: '2' } or { http: 'auto' }", nullptr,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    HttpClientOptions options;
    options.version = k.version;
    options.extra_roots_pem = cert.pem();
    Outcome outcome = send(client(options), post(k.url));
    if (k.answered_before_node_20 && outcome && outcome->status == 403) continue;
    ASSERT_FALSE(outcome) << "status " << outcome->status;
    const TransportFailure& failure = outcome.error();
    EXPECT_TRUE(failure.wrong_protocol) << joined(failure);
    EXPECT_TRUE(failure.causes.empty()) << joined(failure);
    const std::string said = "The server at " + k.origin + " ";
    EXPECT_TRUE(
        failure.description.starts_with(said + k.what) ||
        (k.what_before_node_20 && failure.description.starts_with(said + k.what_before_node_20)))
        << failure.description;
    EXPECT_TRUE(failure.description.ends_with(std::string{": pass "} + k.pass))
        << failure.description;
    const ClientError error = from_transport_failure(failure);
    EXPECT_EQ(error.kind(), ErrorKind::Protocol);
    EXPECT_EQ(error.message(), failure.description);
  }
}

TEST_F(HttpClients, AutomaticSpeaksWhatTheServerSpeaksAndRemembersHttp1PerOrigin) {
  SelfSignedCert cert{"IP:127.0.0.1"};
  struct Case {
    const char* why;
    std::vector<std::string> args;
    const char* scheme;
    const char* version;      // as the server saw the requests
    std::size_t connections;  // for the three requests, one after the other
  };
  const Case cases[] = {
      {"h2c", {}, "http", "2.0", 1},
      // The probe with the preface, then one kept-alive HTTP/1.1 connection.
      {"HTTP/1.1 over cleartext", {"--http1"}, "http", "1.1", 2},
      {"h2 over TLS", {"--tls", cert.cert_path(), cert.key_path()}, "https", "2.0", 1},
      // ALPN picks HTTP/1.1: that handshake is given up, the next connection offers only it.
      {"HTTP/1.1 over TLS",
       {"--http1", "--tls", cert.cert_path(), cert.key_path()},
       "https",
       "1.1",
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    HttpPeer peer{k.args};
    HttpClientOptions options;
    options.version = HttpVersion::Auto;
    options.extra_roots_pem = cert.pem();
    auto learned = std::make_shared<ProtocolMemory>();
    options.learned = learned;
    auto c = client(options);
    for (int i = 0; i < 3; ++i) {
      Outcome outcome = send(c, post(peer.url("/answer?body=fine", k.scheme)));
      ASSERT_TRUE(outcome) << joined(outcome.error());
      EXPECT_EQ(outcome->status, 200);
      EXPECT_EQ(outcome->body, "fine");
    }
    for (const Json& request : peer.requests(3)) EXPECT_EQ(request["httpVersion"], k.version);
    EXPECT_EQ(peer.requests(3).size(), 3u);
    EXPECT_EQ(peer.count("connection"), k.connections);
    const std::string origin = peer.url("", k.scheme);
    EXPECT_EQ(learned->speaks_http1(origin), std::string_view{k.version} == "1.1") << origin;

    // Another client of the same pool goes straight to HTTP/1.1 where the first learned it.
    Outcome from_another = send(client(options), post(peer.url("/answer", k.scheme)));
    ASSERT_TRUE(from_another) << joined(from_another.error());
    // Its request's line, read, comes after its connection's: the count is then whole.
    EXPECT_EQ(peer.requests(4).size(), 4u);
    EXPECT_EQ(peer.count("connection"), k.connections + 1);
  }
}

TEST_F(HttpClients, AutomaticTakesManyExchangesWaitingOnTheProbeOverToHttp1) {
  HttpPeer peer{{"--http1"}};
  HttpClientOptions options;
  options.version = HttpVersion::Auto;
  auto c = client(options);
  constexpr int kRequests = 16;
  std::vector<std::optional<Outcome>> outcomes(kRequests);
  for (auto& out : outcomes) start(c, post(peer.url("/answer?delay=50&body=ok")), &out);
  ASSERT_TRUE(run_until([&] {
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](const auto& o) { return o.has_value(); });
  }));
  for (const auto& out : outcomes) {
    ASSERT_TRUE(*out) << joined(out->error());
    EXPECT_EQ((*out)->body, "ok");
  }
  EXPECT_EQ(peer.requests(kRequests).size(), static_cast<std::size_t>(kRequests));
}

// A decoder that only counts what it is fed.
class CountingDecoder final : public BodyDecoder {
 public:
  void feed(std::string_view bytes) noexcept override { fed += bytes.size(); }
  std::size_t fed = 0;
};

std::shared_ptr<BodyDecoder> make_counting_decoder() noexcept {
  return std::make_shared<CountingDecoder>();
}

TEST_F(HttpClients, ASuccessfulAnswerGoesToTheDecoderAsItArrivesOverEitherHttp) {
  for (const bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    HttpPeer peer{peer_args(http1)};
    auto c = client_of(http1);
    struct Case {
      const char* path;
      std::uint16_t status;
      bool decoded;
    };
    const Case cases[] = {
        {"/big?bytes=3000000", 200, true},
        {"/big?bytes=1000&status=500", 500, false},  // an error keeps its body for the message
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.path);
      PreparedRequest request = post(peer.url(k.path));
      request.make_decoder = make_counting_decoder;
      Outcome outcome = send(c, std::move(request));
      ASSERT_TRUE(outcome) << joined(outcome.error());
      EXPECT_EQ(outcome->status, k.status);
      EXPECT_FALSE(outcome->body_error);
      if (k.decoded) {
        ASSERT_TRUE(outcome->decoded);
        EXPECT_EQ(static_cast<CountingDecoder&>(*outcome->decoded).fed, 3000000u);
        EXPECT_TRUE(outcome->body.empty());
      } else {
        EXPECT_FALSE(outcome->decoded);
        EXPECT_EQ(outcome->body.size(), 1000u);
      }
    }
  }
}

// A decoder that undoes the coding itself: it keeps what the coding gives, and counts the bytes
// it was fed as they came.
class UndoingDecoder final : public BodyDecoder {
 public:
  void feed(std::string_view bytes) noexcept override {
    wire += bytes.size();
    if (coding) coding->undo(bytes, false, keep());
  }
  bool undoes_coding() const noexcept override { return true; }
  void take_coding(std::unique_ptr<BodyCoding> taken) noexcept override {
    coding = std::move(taken);
  }
  // What the coding says of the whole body, once it has ended.
  std::string end() {
    coding->undo({}, true, keep());
    std::optional<TransportFailure> failure = coding->failure();
    return failure ? joined(*failure) : std::string{};
  }
  BodyCoding::Sink keep() {
    return [this](std::string_view block) {
      decoded_bytes += block.size();
      if (decoded.size() < 4096) decoded.append(block.substr(0, 4096 - decoded.size()));
      return true;
    };
  }

  std::unique_ptr<BodyCoding> coding;
  std::size_t wire = 0;
  std::size_t decoded_bytes = 0;
  std::string decoded;  // its head
};

using MakeDecoderFn = std::shared_ptr<BodyDecoder> (*)() noexcept;

std::shared_ptr<BodyDecoder> make_undoing_decoder() noexcept {
  return std::make_shared<UndoingDecoder>();
}

// A successful answer's coding goes with its bytes, still compressed, to a decoder that undoes
// it, which then fails as the connection would have; other decoders and error answers get the
// bytes decoded, and a coding nobody knows fails at the head.
TEST_F(HttpClients, ADecoderThatUndoesTheCodingIsFedTheBytesAsTheyCameOverEitherHttp) {
  const std::string json = R"({"object":"list","data":[],"model":"m"})";
  struct Case {
    const char* why;
    std::string path;
    MakeDecoderFn make;
    std::string decoded;        // what the decoder (or, for an error answer, the body) got
    std::string failure;        // what the coding says at the end, or the body error
    bool coded_on_wire = true;  // the decoder was fed the compressed bytes
  };
  const Case cases[] = {
      {"gzip", "/coded?coding=gzip", make_undoing_decoder, json, ""},
      {"gzip under zstd", "/coded?coding=gzip-zstd", make_undoing_decoder, json, ""},
      {"a corrupt gzip", "/coded?coding=gzip-bad", make_undoing_decoder, "",
       "gzip: incorrect data check"},
      {"a cut gzip", "/coded?coding=gzip-cut", make_undoing_decoder, "", "gzip: the body ended"},
      {"a bomb stops at the limit", "/coded?coding=zstd-bomb", make_undoing_decoder, "",
       "response body exceeds the limit of 256 MiB"},
      {"a decoder that declines is fed decoded bytes", "/coded?coding=zstd", make_counting_decoder,
       json, "", false},
      {"a 503 in gzip keeps its message", "/coded?coding=gzip&status=503&body=busy",
       make_undoing_decoder, "busy", "", false},
      {"br is refused at the head", "/coded?coding=br", make_undoing_decoder, "",
       "The server answered with content-encoding \"br\"", false},
  };
  for (const bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    HttpPeer peer{peer_args(http1)};
    auto c = client_of(http1);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.why);
      PreparedRequest request = post(peer.url(k.path));
      request.make_decoder = k.make;
      Outcome outcome = send(c, std::move(request));
      ASSERT_TRUE(outcome) << joined(outcome.error());
      if (outcome->body_error) {
        EXPECT_NE(joined(*outcome->body_error).find(k.failure), std::string::npos)
            << joined(*outcome->body_error);
        EXPECT_FALSE(k.coded_on_wire);
        continue;
      }
      if (!outcome->decoded) {
        EXPECT_EQ(outcome->body, k.decoded);
        continue;
      }
      if (k.make == make_counting_decoder) {
        EXPECT_EQ(static_cast<CountingDecoder&>(*outcome->decoded).fed, json.size());
        continue;
      }
      auto& decoder = static_cast<UndoingDecoder&>(*outcome->decoded);
      ASSERT_TRUE(decoder.coding);
      const std::string failure = decoder.end();
      if (k.failure.empty()) {
        EXPECT_EQ(failure, "");
      } else {
        EXPECT_NE(failure.find(k.failure), std::string::npos) << failure;
        EXPECT_NE(failure.find("error sending request for url"), std::string::npos) << failure;
      }
      if (!k.decoded.empty()) EXPECT_EQ(decoder.decoded, k.decoded);
      EXPECT_TRUE(k.coded_on_wire);
      EXPECT_NE(decoder.wire, decoder.decoded_bytes);
      EXPECT_LE(decoder.decoded_bytes, std::size_t{256} * 1024 * 1024);  // the body limit
    }
  }
}

}  // namespace
}  // namespace zorvane
