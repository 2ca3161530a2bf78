// HTTP/1.1 exchanges on Beast. An exchange owns its connection while it runs; a timeout or an
// abort closes that connection and completes it, and the exchange coroutine, woken by the
// closed socket, sees its sink gone and only cleans up.
#include "h1_client.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nghttp2/nghttp2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/system/system_error.hpp>

#include "content_coding.hpp"
#include "limits.hpp"

namespace zorvane::detail {

namespace http = boost::beast::http;

namespace {

// Beast takes a head field by field as it arrives, but a chunk line or a block of trailers only
// once it is whole in the buffer, which grows without end meanwhile unless bounded: room for the
// longest stretch a head may leave unparsed, and one read more.
inline constexpr std::size_t kReadSize = 64 * 1024;
inline constexpr std::size_t kReadBufferLimit = limits::kMaxResponseHeaderList + kReadSize;

// A response body read by the limits both clients share: a successful answer fails past the
// limit (http::error::body_limit), an error answer keeps only its head and drops the rest.
// A successful answer goes to the request's decoder instead, when it has one, as it arrives.
struct ResponseBody {
  struct value_type {
    std::string bytes;
    std::uint16_t status = 0;  // set once the head is in, before the body is read, as are:
    std::shared_ptr<BodyDecoder> (*make_decoder)() noexcept = nullptr;
    std::shared_ptr<BodyDecoder> decoded;
    std::size_t fed = 0;
    // Undoes the content-encoding, when the answer has one.
    std::unique_ptr<ContentDecoder> content;
    bool content_unread = false;  // an error answer whose coding failed: the rest is dropped
    std::string content_error;    // why a successful answer's body cannot be read

    bool decodes() const noexcept { return make_decoder && is_successful(status); }
  };

  // One piece of the body as the server meant it (its coding undone): to the request's decoder
  // when it has one, else kept by the limits.
  static boost::system::error_code place(value_type& body, std::string_view piece) {
    if (body.decodes()) {
      if (piece.size() > limits::kMaxResponseBody - body.fed) return http::error::body_limit;
      if (!body.decoded) body.decoded = body.make_decoder();
      if (!body.decoded) return http::error::bad_alloc;
      body.fed += piece.size();
      body.decoded->feed(piece);
      return {};
    }
    bool appended = false;
    try {
      appended = append_body(body.status, body.bytes, piece);
    } catch (const std::exception&) {
      return http::error::bad_alloc;
    }
    return appended ? boost::system::error_code{} : http::error::body_limit;
  }

  // The decoded bytes are kept as the raw ones would be; an error answer keeps its head, or says
  // why it has none, and still fails with its status.
  static boost::system::error_code decode(value_type& body, std::string_view piece, bool end) {
    boost::system::error_code placed;
    const ContentDecoder::Sink sink = [&body, &placed](std::string_view block) {
      placed = place(body, block);
      return !placed && (is_successful(body.status) || body.bytes.size() < limits::kErrorBodyHead);
    };
    ContentDecoder& content = *body.content;
    const ContentDecoder::Status status = end ? content.finish(sink) : content.feed(piece, sink);
    if (placed) return placed;
    switch (status) {
      case ContentDecoder::Status::ok:
      case ContentDecoder::Status::stopped: return {};
      case ContentDecoder::Status::limit: return http::error::body_limit;
      case ContentDecoder::Status::failed: break;
    }
    if (is_successful(body.status)) {
      body.content_error = content.error();
      return http::error::bad_transfer_encoding;
    }
    body.bytes = "(the body, compressed with " + content.codings() +
                 ", could not be decoded: " + content.error() + ")";
    body.content_unread = true;
    return {};
  }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_{body} {}

    // Beast calls the reader from inside a read's completion handler, where a throw would be
    // lost with the exchange: every failure is an error code.
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      if (is_successful(body_.status) && *length > limits::kMaxResponseBody) {
        ec = http::error::body_limit;
        return;
      }
      if (body_.decodes()) return;
      try {
        body_.bytes.reserve(body_reserve(body_.status, *length));
      } catch (const std::exception&) {
        ec = http::error::bad_alloc;
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (asio::const_buffer buffer : boost::beast::buffers_range_ref(buffers)) {
        const std::string_view piece{static_cast<const char*>(buffer.data()), buffer.size()};
        if (body_.content || body_.content_unread) {
          if (!body_.content_unread) ec = decode(body_, piece, false);
          if (ec) break;
          taken += piece.size();
          continue;
        }
        ec = place(body_, piece);
        if (ec) break;
        taken += piece.size();
      }
      return taken;
    }

    void finish(boost::system::error_code& ec) {
      ec = body_.content && !body_.content_unread ? decode(body_, {}, true)
                                                  : boost::system::error_code{};
    }

   private:
    value_type& body_;
  };
};

// Beast keeps a field's name and value at 16-bit offsets and throws past them, from inside the
// read's completion handler, where the exception would leave the exchange waiting forever: the
// field is refused as an error code instead.
class ResponseParser final : public http::response_parser<ResponseBody> {
 public:
  bool field_too_long() const noexcept { return field_too_long_; }

 private:
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    try {
      get().insert(name, name_string, value);
    } catch (const std::length_error&) {
      field_too_long_ = true;
      ec = http::error::header_limit;
    } catch (const std::exception&) {
      ec = http::error::bad_alloc;
    }
  }

  bool field_too_long_ = false;
};

constexpr std::string_view kPassHttp2 = "{ http: '2' } or { http: 'auto' }";

// What an HTTP/2 server sends to a request it cannot read: its SETTINGS, then a GOAWAY, each a
// frame on stream 0 behind a 9-byte head. Names the frames when `bytes` start that way.
std::optional<std::string> http2_frames(std::string_view bytes) {
  std::string seen;
  std::size_t at = 0;
  while (bytes.size() - at >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (byte(1) << 8) | byte(2);
    const unsigned type = byte(3);
    const bool stream_zero = (byte(5) & 0x7F) == 0 && byte(6) == 0 && byte(7) == 0 && byte(8) == 0;
    if (type > 9 || (type != 0x4 && type != 0x7 && type != 0x6 && type != 0x8) || !stream_zero)
      break;
    if (type == 0x7) {
      if (bytes.size() - at - 9 >= 8) {
        const std::uint32_t code =
            (std::uint32_t{byte(13)} << 24) | (byte(14) << 16) | (byte(15) << 8) | byte(16);
        return "a GOAWAY frame, " + std::string{nghttp2_http2_strerror(code)};
      }
      return std::string{"a GOAWAY frame"};
    }
    if (seen.empty() && type == 0x4) seen = "a SETTINGS frame";
    if (length > bytes.size() - at - 9) break;
    at += 9 + length;
  }
  if (seen.empty()) return std::nullopt;
  return seen;
}

std::string read_cause(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "connection closed before the response was complete";
  if (ec == http::error::body_limit) return body_limit_cause();
  if (ec == http::error::header_limit) return header_limit_cause();
  if (ec == http::error::bad_alloc) return "out of memory for the response";
  if (ec.category() == asio::error::get_system_category())
    return "connection error: " + describe(ec);
  return "http1 error: " + ec.message();
}

}  // namespace

struct H1Client::Connection {
  Connection(Executor executor, std::shared_ptr<asio::ssl::context> tls, std::string origin_key)
      : socket{executor, std::move(tls)},
        idle_timer{executor},
        key{std::move(origin_key)},
        buffer{kReadBufferLimit} {
    // Beast reads what the buffer has room for: grown on demand from nothing, that is 512 bytes
    // a read, and a 1.7 MB answer takes thousands of them.
    buffer.reserve(kReadSize);
  }

  Socket socket;
  Timer idle_timer;
  std::string key;
  std::uint64_t serial = 0;  // finds it again in the idle pool
  boost::beast::flat_buffer buffer;
};

struct H1Client::Exchange {
  Exchange(Timer t, ExchangeRequest r, std::shared_ptr<ExchangeSink> s)
      : request{std::move(r)}, sink{std::move(s)}, timer{std::move(t)} {}

  void complete(Outcome outcome) {
    if (std::shared_ptr<ExchangeSink> s = std::move(sink)) s->complete(std::move(outcome));
  }
  bool done() const noexcept { return sink == nullptr; }
  const std::string& url() const { return request.request.url; }

  ExchangeRequest request;
  std::shared_ptr<ExchangeSink> sink;
  Timer timer;
  std::unique_ptr<Connection> connection;
  bool connecting = false;
};

H1Client::H1Client(HttpClientOptions options, Executor executor,
                   std::shared_ptr<asio::ssl::context> tls)
    : executor_{executor},
      options_{std::make_shared<const HttpClientOptions>(std::move(options))},
      tls_{std::move(tls)} {}

H1Client::~H1Client() {
  if (active_.empty() && idle_.empty()) return;
  asio::post(executor_, [active = std::move(active_), idle = std::move(idle_)] {
    for (const auto& [id, exchange] : active) {
      if (exchange->connection) exchange->connection->socket.close();
      exchange->complete(send_failure(exchange->url(), {"the HTTP client was dropped"}));
    }
  });
}

asio::awaitable<Result<HttpResponse, TransportFailure>> H1Client::send(PreparedRequest request) {
  co_return co_await exchange_on(shared_from_this(), executor_, std::move(request));
}

void H1Client::start(ExchangeRequest request, std::shared_ptr<ExchangeSink> sink) {
  const std::uint64_t id = request.id;
  const Clock::time_point deadline = request.deadline;
  // Made first, while the request and the sink are still here to fail with. Thrown out of this
  // handler, the failure would be dropped with the sink: the call would never settle.
  std::optional<Timer> timer;
  try {
    timer.emplace(executor_);
  } catch (const boost::system::system_error& e) {
    return sink->complete(setup_failure(request.request.url, e.code()));
  }
  auto exchange =
      std::make_shared<Exchange>(std::move(*timer), std::move(request), std::move(sink));
  active_.emplace(id, exchange);
  if (deadline != Clock::time_point::max()) {
    exchange->timer.expires_at(deadline);
    exchange->timer.async_wait([weak = weak_from_this(), id](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_deadline(id);
    });
  }
  auto on_done = [](std::exception_ptr) {};  // run() lets nothing escape
  asio::co_spawn(executor_, run(weak_from_this(), std::move(exchange), options_, tls_), on_done);
}

std::shared_ptr<H1Client::Exchange> H1Client::take_active(std::uint64_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) return nullptr;
  std::shared_ptr<Exchange> exchange = std::move(it->second);
  active_.erase(it);
  return exchange;
}

void H1Client::abandon(std::uint64_t id) {
  std::shared_ptr<Exchange> exchange = take_active(id);
  if (!exchange) return;
  // Closed first: completing lets the call settle on another thread, and its connections must
  // be gone by then (a call failed for want of descriptors gives them back at once).
  if (exchange->connection) exchange->connection->socket.close();
  exchange->complete(aborted_failure(exchange->url()));
}

void H1Client::drop_idle() {
  asio::post(executor_, [weak = weak_from_this()] {
    std::shared_ptr<H1Client> self = weak.lock();
    if (!self) return;
    self->idle_.clear();
    for (const auto& [id, exchange] : self->active_)
      self->dropped_through_ = std::max(self->dropped_through_, id);
  });
}

void H1Client::on_deadline(std::uint64_t id) {
  std::shared_ptr<Exchange> exchange = take_active(id);
  if (!exchange) return;
  if (exchange->connection) exchange->connection->socket.close();  // first, as in abandon
  exchange->complete(timeout_failure(exchange->url(), exchange->connecting));
}

asio::awaitable<void> H1Client::run(std::weak_ptr<H1Client> client,
                                    std::shared_ptr<Exchange> exchange,
                                    std::shared_ptr<const HttpClientOptions> options,
                                    std::shared_ptr<asio::ssl::context> tls) {
  try {
    co_await exchange_on_connection(client, exchange, std::move(options), std::move(tls));
  } catch (const std::exception& e) {
    if (exchange->connection) exchange->connection->socket.close();
    exchange->complete(send_failure(exchange->url(), {std::string{"internal error: "} + e.what()}));
  }
  if (auto alive = client.lock()) alive->take_active(exchange->request.id);
}

asio::awaitable<void> H1Client::exchange_on_connection(
    std::weak_ptr<H1Client> client, std::shared_ptr<Exchange> exchange,
    std::shared_ptr<const HttpClientOptions> options, std::shared_ptr<asio::ssl::context> tls) {
  const Url& url = exchange->request.url;
  const std::string key = url.origin.key();
  if (auto alive = client.lock()) exchange->connection = alive->take_idle(key);
  bool fresh = false;
  if (!exchange->connection) {
    exchange->connection = std::make_unique<Connection>(
        exchange->timer.get_executor(), url.origin.tls ? std::move(tls) : nullptr, key);
    exchange->connecting = true;
    Result<Unit, std::vector<std::string>> connected =
        co_await exchange->connection->socket.connect(url.origin, options->tcp_nodelay,
                                                      Alpn::http11, options->server_name);
    exchange->connecting = false;
    if (exchange->done()) co_return;
    const AlpnAnswer alpn = exchange->connection->socket.alpn_answer();
    if (alpn == AlpnAnswer::refused || alpn == AlpnAnswer::h2)
      co_return exchange->complete(wrong_protocol_failure(
          url.origin,
          alpn == AlpnAnswer::h2 ? "chose h2 in TLS ALPN, not HTTP/1.1"
                                 : "refused http/1.1 in TLS ALPN (alert no_application_protocol), "
                                   "so it speaks only HTTP/2",
          kPassHttp2));
    if (!connected)
      co_return exchange->complete(connect_failure(exchange->url(), connected.error()));
    fresh = true;
  }
  Connection& connection = *exchange->connection;

  const PreparedRequest& prepared = exchange->request.request;
  const std::string_view body =
      prepared.body ? std::string_view{*prepared.body} : std::string_view{};
  http::request<http::span_body<const char>> request{http::verb::post, url.path_and_query, 11};
  request.set(http::field::host, url.authority);
  bool has_user_agent = false;
  for (const HttpHeader& header : prepared.headers) {
    const http::field known = http::string_to_field(header.name);
    if (known == http::field::host || known == http::field::content_length ||
        known == http::field::transfer_encoding || known == http::field::connection)
      continue;
    has_user_agent = has_user_agent || known == http::field::user_agent;
    request.insert(header.name, header.value);
  }
  if (!has_user_agent) request.set(http::field::user_agent, options->user_agent);
  request.body() = boost::beast::span<const char>{body.data(), body.size()};
  request.content_length(body.size());

  auto [write_ec, written] = co_await http::async_write(connection.socket, request, use_result);
  if (exchange->done()) co_return;
  if (write_ec) co_return exchange->complete(send_failure(exchange->url(), {read_cause(write_ec)}));

  std::optional<ResponseParser> parser;
  // Beast's header_limit bounds only the part of a head not parsed yet: the fields parsed before
  // it are kept however many follow. Counting what the parser takes bounds the whole list, and
  // the interim heads draw on it too: none is kept, but a server that sent them without end
  // would hold the exchange till its deadline.
  std::size_t header_room = limits::kMaxResponseHeaderList;
  do {  // 1xx answers precede the real one
    parser.emplace();
    parser->body_limit(boost::none);  // ResponseBody applies the limits
    parser->header_limit(limits::kMaxResponseHeaderList);
    while (!parser->is_header_done()) {
      auto [read_ec, read] =
          co_await http::async_read_some(connection.socket, connection.buffer, *parser, use_result);
      if (exchange->done()) co_return;
      if (!read_ec && read > header_room) read_ec = http::error::header_limit;
      if (read_ec && parser->field_too_long())
        co_return exchange->complete(send_failure(exchange->url(), {header_field_limit_cause()}));
      if (read_ec && fresh && header_room == limits::kMaxResponseHeaderList) {
        const std::string_view got{static_cast<const char*>(connection.buffer.data().data()),
                                   connection.buffer.size()};
        if (std::optional<std::string> frames = http2_frames(got))
          co_return exchange->complete(wrong_protocol_failure(
              url.origin, "answered in HTTP/2 (" + *frames + "), not HTTP/1.1", kPassHttp2));
      }
      if (read_ec)
        co_return exchange->complete(send_failure(exchange->url(), {read_cause(read_ec)}));
      header_room -= read;
    }
  } while (parser->get().result_int() / 100 == 1);

  // The head is in: from here on a failure belongs to the body, and the status stands.
  ResponseBody::value_type& head_body = parser->get().body();
  head_body.status = static_cast<std::uint16_t>(parser->get().result_int());
  head_body.make_decoder = prepared.make_decoder;
  std::string codings;
  for (const auto& field : parser->get().base()) {
    if (field.name() != http::field::content_encoding) continue;
    if (!codings.empty()) codings += ", ";
    codings += field.value();
  }
  boost::system::error_code refused;
  if (!codings.empty()) {
    const bool successful = is_successful(head_body.status);
    auto made = ContentDecoder::make(codings, successful ? limits::kMaxResponseBody : SIZE_MAX);
    if (made && *made && head_body.decodes()) {
      head_body.decoded = prepared.make_decoder();
      if (!head_body.decoded)
        refused = http::error::bad_alloc;
      else if (head_body.decoded->undoes_coding())  // then fed the bytes as they came
        head_body.decoded->take_coding(coding_for_decoder(std::move(*made), exchange->url()));
    }
    if (made) {
      head_body.content = std::move(*made);
    } else if (successful) {
      head_body.content_error = std::move(made).error();
      refused = http::error::bad_transfer_encoding;  // not read: the connection is not kept
    } else {
      head_body.bytes = "(" + std::move(made).error() + ")";
      head_body.content_unread = true;
    }
  }
  boost::system::error_code body_ec = refused;
  if (!body_ec) {
    auto [read_ec, body_read] =
        co_await http::async_read(connection.socket, connection.buffer, *parser, use_result);
    body_ec = read_ec;
  }
  if (exchange->done()) co_return;
  http::response<ResponseBody> message = parser->release();
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(message.result_int());
  for (const auto& field : message.base())
    response.headers.push_back(
        HttpHeader{std::string{field.name_string()}, std::string{field.value()}});
  // Refused past the limit: what arrived is freed, not handed on.
  if (body_ec != http::error::body_limit) {
    response.body = std::move(message.body().bytes);
    response.decoded = std::move(message.body().decoded);
  }
  reserve_body_padding(response.body);
  if (body_ec) {
    std::string cause =
        message.body().content_error.empty() ? read_cause(body_ec) : message.body().content_error;
    response.body_error = send_failure(exchange->url(), {std::move(cause)});
    co_return exchange->complete(std::move(response));
  }
  const bool reusable = message.keep_alive() && !message.need_eof();
  exchange->complete(std::move(response));
  if (!reusable) co_return;
  if (auto alive = client.lock(); alive && exchange->request.id > alive->dropped_through_)
    alive->put_idle(std::move(exchange->connection));
}

std::unique_ptr<H1Client::Connection> H1Client::take_idle(const std::string& key) {
  auto pool = idle_.find(key);
  if (pool == idle_.end()) return nullptr;
  std::unique_ptr<Connection> found;
  while (!found && !pool->second.empty()) {
    std::unique_ptr<Connection> candidate = std::move(pool->second.back());
    pool->second.pop_back();
    // A server may close a kept-alive connection at any time; catch that before writing to it.
    if (!candidate->socket.unusable_when_idle()) found = std::move(candidate);
  }
  if (pool->second.empty()) idle_.erase(pool);
  if (found) found->idle_timer.cancel();
  return found;
}

void H1Client::put_idle(std::unique_ptr<Connection> connection) {
  if (!connection || !connection->socket.is_open() || connection->buffer.size() != 0) return;
  std::deque<std::unique_ptr<Connection>>& pool = idle_[connection->key];
  if (pool.size() >= options_->max_idle_per_host) return;
  connection->serial = next_serial_++;
  connection->idle_timer.expires_after(options_->idle_timeout);
  connection->idle_timer.async_wait(
      [weak = weak_from_this(), key = connection->key,
       serial = connection->serial](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_idle_timeout(key, serial);
      });
  pool.push_back(std::move(connection));
}

void H1Client::on_idle_timeout(const std::string& key, std::uint64_t serial) {
  auto pool = idle_.find(key);
  if (pool == idle_.end()) return;
  std::erase_if(pool->second,
                [serial](const auto& connection) { return connection->serial == serial; });
  if (pool->second.empty()) idle_.erase(pool);
}

}  // namespace zorvane::detail
