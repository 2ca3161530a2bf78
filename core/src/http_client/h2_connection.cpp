// The HTTP/2 connection: nghttp2 frames and does flow control, this code does the I/O. nghttp2
// callbacks only record (they may complete an exchange, which posts); nothing inside them
// writes, so flushing happens after mem_recv and after each write, never re-entrantly.
#include "h2_connection.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "content_coding.hpp"
#include "limits.hpp"

namespace zorvane::detail {

namespace {

// About four frames of 16 KiB per write: large enough for throughput, small enough that a
// reset queued behind it is not held back long.
inline constexpr std::size_t kWriteBatch = 64 * 1024;
// Also the most bytes handed to nghttp2 between two calls of after_io(), so replies that callbacks
// queued wait for at most one such read to be processed.
inline constexpr std::size_t kReadBuffer = 64 * 1024;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const noexcept {
    nghttp2_session_callbacks_del(callbacks);
  }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const noexcept { nghttp2_option_del(option); }
};

// Process-lifetime objects are never freed: runtime threads may still open sessions while
// the process exits, after static destructors would have run.
const nghttp2_option* session_option() {
  static const nghttp2_option* const option =
      [] {
        nghttp2_option* raw = nullptr;
        if (nghttp2_option_new(&raw) != 0) return std::unique_ptr<nghttp2_option, OptionDeleter>{};
#if NGHTTP2_VERSION_NUM >= 0x013200
        // Servers pad header values with spaces now and then; that is no reason to fail a request.
        // (nghttp2 before 1.50, Debian 11's, never checks for such padding.)
        nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(raw, 1);
#endif
        return std::unique_ptr<nghttp2_option, OptionDeleter>{raw};
      }()
          .release();
  return option;
}

// The views must stay valid until the submit call returns: NGHTTP2_NV_FLAG_NONE is what asks
// nghttp2 to copy them. The casts only satisfy a C struct without const; nghttp2 does not write
// through these pointers.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// HTTP/2 treats a field name with upper-case letters as malformed, so "Content-Type" has to leave
// as "content-type". Only ASCII letters change, whatever the locale.
std::string lower_case(std::string_view text) {
  std::string out{text};
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Connection-specific headers are illegal in HTTP/2; the ones we write ourselves are skipped.
bool is_skipped_request_header(std::string_view lower_name) {
  static constexpr std::string_view kSkipped[] = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
      "te",         "host",       "content-length"};
  // The empty test has to come first, since front() needs a character. A leading ':' marks a
  // pseudo-header: a caller's ":path" would go out a second time, after submit() wrote its own.
  return lower_name.empty() || lower_name.front() == ':' ||
         std::find(std::begin(kSkipped), std::end(kSkipped), lower_name) != std::end(kSkipped);
}

std::string http2_error(std::uint32_t code) { return nghttp2_http2_strerror(code); }

// The callbacks are noexcept, so an exception (out of memory) unwinding into nghttp2's C frames
// would end the process: it fails nghttp2's call instead, and with it the connection.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

}  // namespace

struct H2Connection::Stream {
  Stream(Executor executor, ExchangeRequest r, std::shared_ptr<ExchangeSink> s)
      : request{std::move(r)}, sink{std::move(s)}, timer{executor} {}

  void complete(Outcome outcome) {
    // Moving the sink out first makes completion happen once: a second call finds a null sink and
    // does nothing.
    if (std::shared_ptr<ExchangeSink> s = std::move(sink)) s->complete(std::move(outcome));
  }
  // Once the head has arrived the request was answered: a failure after it belongs to the body.
  void fail(TransportFailure failure) {
    // If the connection drops after a 200 head and 10 KiB of body, the caller gets the 200 with
    // those 10 KiB and body_error set; dropped before the head, it gets the bare failure.
    if (!head_received) return complete(std::move(failure));
    response.body_error = std::move(failure);
    reserve_body_padding(response.body);
    complete(std::move(response));
  }
  const std::string& url() const { return request.request.url; }
  // A successful answer's bytes go to the request's decoder, not into the body.
  bool decodes_body() const {
    // An error answer is collected as bytes even when the request brought a decoder: a 500 goes to
    // response.body. The status must be known before this is asked.
    return request.request.make_decoder && is_successful(response.status);
  }

  ExchangeRequest request;
  std::shared_ptr<ExchangeSink> sink;
  Timer timer;  // the request's deadline
  std::int32_t stream_id = -1;
  std::size_t body_sent = 0;
  HttpResponse response;
  std::size_t body_received = 0;  // what the decoder was fed, if it takes the body
  // Undoes the answer's content-encoding before the bytes go on, when it has one.
  std::unique_ptr<ContentDecoder> content;
  bool content_unread = false;  // an error answer in a coding we do not know: its body is dropped
  std::string sink_failure;     // why the decoded bytes could not be taken
  std::size_t header_list_size = 0;  // all header blocks so far, as limits:: counts
  bool announced_too_long = false;   // a 2xx whose content-length passes the body limit
  bool interim_block = false;        // inside a 1xx header block: not the response's headers
  bool head_received = false;        // the final response's header block is complete
  // Set when a header block starts after a final status is already known. Its fields count towards
  // the header limit but are not stored.
  bool trailers = false;
  bool ended = false;  // END_STREAM received
  // Tells a reset the server sent from an error nghttp2 found itself; on_stream_close() words the
  // cause by it.
  bool reset_by_peer = false;
  std::string not_sent;  // why nghttp2 could not send the request
};

std::shared_ptr<H2Connection> H2Connection::open(Executor executor, Origin origin,
                                                 std::shared_ptr<asio::ssl::context> tls,
                                                 std::shared_ptr<const HttpClientOptions> options) {
  auto connection = std::make_shared<H2Connection>(executor, std::move(origin), std::move(tls),
                                                   std::move(options));
  auto on_done = [](std::exception_ptr) {};  // run() lets nothing escape
  // The coroutine holds its own reference to the connection, so removing it from a pool does not
  // end it. The read loop stops once the state is closed or a read or nghttp2 fails.
  asio::co_spawn(executor, run(connection), on_done);
  return connection;
}

H2Connection::H2Connection(Executor executor, Origin origin,
                           std::shared_ptr<asio::ssl::context> tls,
                           std::shared_ptr<const HttpClientOptions> options)
    : executor_{executor},
      origin_{std::move(origin)},
      options_{std::move(options)},
      socket_{executor, std::move(tls)},
      in_(kReadBuffer),
      idle_timer_{executor} {}

// Defined here, where Stream is a complete type, because destroying the owned streams needs its
// definition.
H2Connection::~H2Connection() = default;

asio::awaitable<void> H2Connection::run(std::shared_ptr<H2Connection> self) {
  try {
    co_await self->connect_and_read();
  } catch (const std::exception& e) {
    self->fail_all({std::string{"internal error: "} + e.what()});
  }
}

asio::awaitable<void> H2Connection::connect_and_read() {
  const bool automatic = options_->version == HttpVersion::Auto;
  Result<Unit, std::vector<std::string>> connected =
      co_await socket_.connect(origin_, options_->tcp_nodelay,
                               automatic ? Alpn::h2_or_http11 : Alpn::h2, options_->server_name);
  if (state_ == State::closed) co_return;  // every waiting exchange left meanwhile
  const AlpnAnswer alpn = socket_.alpn_answer();
  if (!connected) {
    const bool refused_h2 = !automatic && alpn == AlpnAnswer::refused;
    if (refused_h2 || alpn == AlpnAnswer::none || alpn == AlpnAnswer::http11)
      fail_wrong_protocol(alpn_refusal(alpn));
    else
      fail_connect(connected.error());
    co_return;
  }
  if (origin_.tls && alpn != AlpnAnswer::h2) {  // automatic: the server picked HTTP/1.1
    fail_wrong_protocol(alpn_refusal(alpn));
    co_return;
  }
  if (!start_session()) co_return;
  for (bool heard = false;; heard = true) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_), use_result);
    if (state_ == State::closed) co_return;
    const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    // Over cleartext nothing but the answer to our preface tells an HTTP/1.x server apart.
    if (!heard && !origin_.tls && state_ == State::awaiting_settings) {
      const std::string_view got{reinterpret_cast<const char*>(in_.data()), ec ? 0 : n};
      // A close with our preface unread reaches us as a reset.
      if (eof || ec == asio::error::connection_reset) {
        fail_wrong_protocol(
            "closed the connection on the HTTP/2 preface without a SETTINGS frame, so it does not "
            "speak HTTP/2 there");
        co_return;
      }
      if (!got.empty() &&
          (got.starts_with("HTTP/1.") || std::string_view{"HTTP/1."}.starts_with(got))) {
        const std::string version{got.substr(0, std::min<std::size_t>(got.size(), 8))};
        fail_wrong_protocol("answered in " + (version.size() == 8 ? version : "HTTP/1.x") +
                            ", not HTTP/2");
        co_return;
      }
    }
    if (ec) {
      fail_all({eof ? std::string{"connection closed by the server"}
                    : "connection error: " + describe(ec)});
      co_return;
    }
    const ssize_t rv = receive(in_.data(), n);
    if (rv < 0) {
      fail_all({std::string{"http2 error: "} + nghttp2_strerror(static_cast<int>(rv))});
      co_return;
    }
    after_io();
    if (state_ == State::closed) co_return;
  }
}

// Needs a connected socket. Returns false only with the connection closed and its exchanges
// failed, so the caller has nothing left to clean up.
bool H2Connection::start_session() {
  const nghttp2_session_callbacks* cbs = callbacks();
  const nghttp2_option* option = session_option();
  nghttp2_session* raw = nullptr;
  // `this` becomes the user pointer that each static callback casts back. A missing callback table
  // or option object is treated as an allocation failure.
  const int created =
      cbs && option ? nghttp2_session_client_new2(&raw, cbs, this, option) : NGHTTP2_ERR_NOMEM;
  if (created != 0) {
    fail_all({std::string{"http2 error: "} + nghttp2_strerror(created)});
    return false;
  }
  session_.reset(raw);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_->h2_stream_window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, options_->h2_max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits::kMaxResponseHeaderList},
  };
  // Both calls below only queue frames, and the first error is the one reported. The window is
  // capped before the cast to a signed type: an option of 3,000,000,000 becomes 2,147,483,647
  // instead of turning negative.
  int rv =
      nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The connection window starts at 65,535 whatever SETTINGS say; only WINDOW_UPDATE raises it.
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(
        session_.get(), NGHTTP2_FLAG_NONE, 0,
        static_cast<std::int32_t>(
            std::min<std::uint32_t>(options_->h2_connection_window, NGHTTP2_MAX_WINDOW_SIZE)));
  if (rv != 0) {
    fail_all({std::string{"http2 error: "} + nghttp2_strerror(rv)});
    return false;
  }
  // Must come before flush(): a failure there sets the state to closed, which a later assignment
  // would overwrite. The result below is read from the state for the same reason.
  state_ = State::awaiting_settings;
  flush();
  return state_ != State::closed;
}

void H2Connection::add(ExchangeRequest request, std::shared_ptr<ExchangeSink> sink) {
  const std::uint64_t id = request.id;
  const Clock::time_point deadline = request.deadline;
  auto owned = std::make_unique<Stream>(executor_, std::move(request), std::move(sink));
  if (state_ == State::draining || state_ == State::closed) {
    owned->complete(send_failure(owned->url(), {"connection closed before the request was sent"}));
    return;
  }
  Stream& stream = *owned;
  exchanges_.emplace(id, std::move(owned));
  if (deadline != Clock::time_point::max()) {
    stream.timer.expires_at(deadline);
    stream.timer.async_wait([weak = weak_from_this(), id](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_deadline(id);
    });
  }
  waiting_.push_back(id);
  if (state_ == State::ready) {
    idle_timer_.cancel();
    submit_waiting();
    flush_soon();
  }
}

// Only as many streams open as the server's SETTINGS allow; the rest wait here, in order, for a
// stream to close. Exchanges that came before the first SETTINGS all wait on this connection,
// and without the bound they would all be submitted at once, whatever that limit.
void H2Connection::submit_waiting() {
  while (state_ == State::ready && !waiting_.empty() &&
         stream_ids_.size() < nghttp2_session_get_remote_settings(
                                  session_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)) {
    const std::uint64_t id = waiting_.front();
    waiting_.pop_front();
    auto it = exchanges_.find(id);
    if (it != exchanges_.end()) submit(*it->second);
  }
  // Out of stream ids: what still waits will never go out here.
  if (state_ != State::draining || waiting_.empty()) return;
  for (std::uint64_t id : std::exchange(waiting_, {}))
    if (std::unique_ptr<Stream> stream = take(id))
      stream->complete(
          send_failure(stream->url(), {"connection closed before the request was sent"}));
  on_exchange_left();
}

void H2Connection::submit(Stream& stream) {
  const Url& url = stream.request.url;
  const PreparedRequest& request = stream.request.request;
  // nghttp2 copies names and values at submit; until then `nva` points into `names`, which
  // the reserve keeps from reallocating.
  std::vector<std::string> names;
  names.reserve(request.headers.size());
  std::vector<nghttp2_nv> nva;
  // Six more than the caller's headers: four pseudo-headers, user-agent and content-length. Ten
  // headers reserve 16 entries.
  nva.reserve(request.headers.size() + 6);
  // Pseudo-headers have to precede every ordinary field, or the request is malformed.
  nva.push_back(make_nv(":method", "POST"));
  nva.push_back(make_nv(":scheme", origin_.tls ? "https" : "http"));
  nva.push_back(make_nv(":authority", url.authority));
  nva.push_back(make_nv(":path", url.path_and_query));
  bool has_user_agent = false;
  for (const HttpHeader& header : request.headers) {
    // Stored before the skip test so that the name has a lasting home for `nva` to point at.
    // Skipped names take a slot too, which the reserve by header count already covers.
    names.push_back(lower_case(header.name));
    if (is_skipped_request_header(names.back())) continue;
    has_user_agent = has_user_agent || names.back() == "user-agent";
    nva.push_back(make_nv(names.back(), header.value));
  }
  if (!has_user_agent) nva.push_back(make_nv("user-agent", options_->user_agent));
  // A missing body and an empty one look the same on the wire: content-length 0 and no DATA frame.
  const std::size_t body_size = request.body ? request.body->size() : 0;
  const std::string content_length = std::to_string(body_size);
  nva.push_back(make_nv("content-length", content_length));

  // nghttp2 copies this small struct, so a local is enough. With a null provider the HEADERS frame
  // itself ends the stream. The read callback finds the body through the stream id, not through
  // the provider.
  nghttp2_data_provider provider{};
  provider.read_callback = &data_source_read_cb;
  const std::int32_t stream_id =
      nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(),
                             body_size > 0 ? &provider : nullptr, nullptr);
  if (stream_id < 0) {
    // Client stream ids only grow and cannot be reused, so once they run out the connection can
    // finish what it has but take nothing new.
    if (stream_id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) state_ = State::draining;
    // take() moves ownership out of exchanges_, so from here on the stream lives in `failed`, and
    // the `stream` reference dies when this block returns.
    std::unique_ptr<Stream> failed = take(stream.request.id);
    failed->complete(
        send_failure(failed->url(), {std::string{"http2 error: "} + nghttp2_strerror(stream_id)}));
    on_exchange_left();
    return;
  }
  // Recorded in time for the callbacks: nghttp2 asks for the body and reports on this stream only
  // during later send and receive calls.
  stream.stream_id = stream_id;
  stream_ids_.emplace(stream_id, stream.request.id);
}

ssize_t H2Connection::receive(const std::uint8_t* data, std::size_t size) {
  in_session_ = true;
  const ssize_t rv = nghttp2_session_mem_recv(session_.get(), data, size);
  in_session_ = false;
  end_if_asked();
  return rv;
}

ssize_t H2Connection::send_some(const std::uint8_t** data) {
  in_session_ = true;
  const ssize_t rv = nghttp2_session_mem_send(session_.get(), data);
  in_session_ = false;
  end_if_asked();
  return rv;
}

void H2Connection::end_if_asked() {
  if (std::exchange(end_asked_, false) && state_ != State::closed) finish_draining();
}

void H2Connection::after_io() {
  submit_waiting();
  flush();
}

void H2Connection::flush() {
  if (writing_ || !session_ || state_ == State::closed) return;
  out_.clear();
  while (out_.size() < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = send_some(&data);
    if (n < 0) {
      fail_all({std::string{"http2 error: "} + nghttp2_strerror(static_cast<int>(n))});
      return;
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (out_.empty()) {
    if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get()))
      fail_all({last_error_.empty() ? "connection closed" : "http2 error: " + last_error_});
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->on_written(ec);
                    });
}

// Requests started by the same burst of handlers leave in one write: one syscall, and one wake
// of the server, for all of them.
void H2Connection::flush_soon() {
  if (flush_posted_) return;
  flush_posted_ = true;
  // The posted handler holds a reference, so the connection is still there when it runs. The flag
  // is cleared before flushing, so a request added later posts a new flush.
  asio::post(executor_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void H2Connection::on_written(const boost::system::error_code& ec) {
  writing_ = false;
  if (state_ == State::closed) return;
  if (ec) return fail_all({"connection error: " + describe(ec)});
  flush();
}

// The state is closed and the maps are emptied before any exchange is told, so whatever a
// completion sets off finds a closed, empty connection. session_ is left in place, since
// reset_stream() can lead here from inside an nghttp2 callback.
void H2Connection::fail_all(const std::vector<std::string>& causes) {
  close_socket();
  auto exchanges = std::move(exchanges_);
  exchanges_.clear();
  stream_ids_.clear();
  waiting_.clear();
  for (auto& [id, stream] : exchanges) stream->fail(send_failure(stream->url(), causes));
}

// No session exists yet, so no exchange has a stream id or a response head; each gets the connect
// failure directly.
void H2Connection::fail_connect(const std::vector<std::string>& causes) {
  close_socket();
  auto exchanges = std::move(exchanges_);
  exchanges_.clear();
  waiting_.clear();
  for (auto& [id, stream] : exchanges) stream->complete(connect_failure(stream->url(), causes));
}

std::string H2Connection::alpn_refusal(AlpnAnswer answer) {
  switch (answer) {
    case AlpnAnswer::none: return "chose no protocol in TLS ALPN, so HTTP/1.1, not HTTP/2";
    case AlpnAnswer::http11: return "chose http/1.1 in TLS ALPN, not HTTP/2";
    case AlpnAnswer::refused:
      return "refused h2 in TLS ALPN (alert no_application_protocol), so it does not speak HTTP/2";
    case AlpnAnswer::not_asked:
    case AlpnAnswer::h2:
    case AlpnAnswer::other: break;
  }
  return "does not speak HTTP/2";
}

void H2Connection::fail_wrong_protocol(std::string_view what) {
  close_socket();
  auto exchanges = std::move(exchanges_);
  exchanges_.clear();
  stream_ids_.clear();
  waiting_.clear();
  const TransportFailure failure =
      wrong_protocol_failure(origin_, what, "{ http: '1.1' } or { http: 'auto' }");
  for (auto& [id, stream] : exchanges) stream->complete(failure);
}

void H2Connection::close_socket() {
  state_ = State::closed;
  socket_.close();
  idle_timer_.cancel();
}

void H2Connection::shutdown() {
  if (state_ != State::closed) fail_all({"the HTTP client was dropped"});
}

// Every path that ends a single exchange goes through here. Whoever takes the stream settles it;
// later callbacks, timers or aborts for the same exchange find nothing. Destroying the stream also
// cancels its deadline timer.
std::unique_ptr<H2Connection::Stream> H2Connection::take(std::uint64_t id) {
  auto it = exchanges_.find(id);
  if (it == exchanges_.end()) return nullptr;
  std::unique_ptr<Stream> stream = std::move(it->second);
  exchanges_.erase(it);
  if (stream->stream_id > 0) stream_ids_.erase(stream->stream_id);
  return stream;
}

// Null for a stream whose exchange has left. Frames for it can still arrive after our reset, and
// the callbacks ignore them.
H2Connection::Stream* H2Connection::find_stream(std::int32_t stream_id) {
  auto it = stream_ids_.find(stream_id);
  if (it == stream_ids_.end()) return nullptr;
  auto exchange = exchanges_.find(it->second);
  return exchange == exchanges_.end() ? nullptr : exchange->second.get();
}

bool H2Connection::has_room() const noexcept {
  switch (state_) {
    // The server's stream limit is not known yet, so requests may gather without bound; nghttp2
    // itself holds back those beyond the limit once they are submitted.
    case State::connecting:
    case State::awaiting_settings: return true;
    case State::ready:
      // With a limit of 100, an exchange is accepted while 99 are present and refused at 100,
      // which makes the client look for another connection.
      return exchanges_.size() < nghttp2_session_get_remote_settings(
                                     session_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    case State::draining:
    case State::closed: break;
  }
  return false;
}

// Posted here by the caller's cancellation slot, so the exchange may have finished meanwhile:
// find it again by id and drop out if it is done.
bool H2Connection::abandon(std::uint64_t id) {
  std::unique_ptr<Stream> stream = take(id);
  if (!stream) return false;
  stream->complete(aborted_failure(stream->url()));
  if (stream->stream_id > 0) reset_stream(stream->stream_id);
  on_exchange_left();
  submit_waiting();
  flush();
  return true;
}

void H2Connection::on_deadline(std::uint64_t id) {
  std::unique_ptr<Stream> stream = take(id);
  if (!stream) return;
  stream->fail(timeout_failure(stream->url(), state_ == State::connecting));
  if (stream->stream_id > 0) reset_stream(stream->stream_id);
  on_exchange_left();
  submit_waiting();
  flush();
}

// Flushed by the caller right away: a reset that waits for our next read reaches the server
// late, and until then it keeps computing an answer nobody will read.
void H2Connection::reset_stream(std::int32_t stream_id) {
  const int rv =
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  if (rv != 0) fail_all({std::string{"http2 error: "} + nghttp2_strerror(rv)});
}

void H2Connection::on_exchange_left() {
  if (!exchanges_.empty()) return;
  switch (state_) {
    case State::connecting:
    case State::awaiting_settings:
      // Nobody waits for this connection any more; a later request starts a fresh attempt.
      close_socket();
      break;
    case State::ready:
      if (!close_once_idle_) {
        arm_idle_timer();
        break;
      }
      state_ = State::draining;
      finish_draining();
      break;
    case State::draining: finish_draining(); break;
    case State::closed: break;
  }
}

void H2Connection::close_once_idle() {
  close_once_idle_ = true;
  if (!exchanges_.empty() || state_ != State::ready) return;
  state_ = State::draining;
  finish_draining();
  flush();
}

void H2Connection::arm_idle_timer() {
  // Setting the expiry cancels a wait still pending, so at most one is in force. The handler holds
  // only a weak reference and does not prolong the connection's life.
  idle_timer_.expires_after(options_->idle_timeout);
  idle_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_idle_timeout();
  });
}

// With a 60 s timeout, a wait may finish at 60 just as a request comes and goes and re-arms the
// timer for 120. The old handler then sees an expiry in the future and leaves the connection open.
void H2Connection::on_idle_timeout() {
  // A wait that completed just before being re-armed or cancelled arrives here all the same.
  if (state_ != State::ready || !exchanges_.empty() || idle_timer_.expiry() > Clock::now()) return;
  // has_room() is false from here on, so no request joins a connection that is about to say
  // GOAWAY.
  state_ = State::draining;
  finish_draining();
  flush();
}

// Our GOAWAY goes out with the next flush; once nghttp2 wants neither to read nor to write,
// flush() closes the socket. Never from inside mem_recv or mem_send: a frame read after the end
// there undoes the state the end set, and the next malformed one trips nghttp2's assertion.
void H2Connection::finish_draining() {
  if (in_session_) {
    end_asked_ = true;
    return;
  }
  if (!session_ || nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR) != 0)
    close_socket();
}

void H2Connection::on_frame_recv(const nghttp2_frame* frame) {
  switch (frame->hd.type) {
    case NGHTTP2_DATA:
    case NGHTTP2_HEADERS:
      if (Stream* stream = find_stream(frame->hd.stream_id)) {
        // Called once the whole header block is in (CONTINUATIONs included).
        const bool head = frame->hd.type == NGHTTP2_HEADERS && !stream->head_received &&
                          stream->response.status >= 200;
        if (head) stream->head_received = true;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) stream->ended = true;
        // Refused before a byte of it arrives: it would only fail at the limit.
        if (stream->head_received && stream->announced_too_long)
          refuse(*stream, body_limit_cause());
        else if (head)
          begin_content(*stream);
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (Stream* stream = find_stream(frame->hd.stream_id)) stream->reset_by_peer = true;
      break;
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && state_ == State::awaiting_settings)
        state_ = State::ready;
      break;
    case NGHTTP2_GOAWAY: {
      goaway_last_stream_id_ = frame->goaway.last_stream_id;
      goaway_error_code_ = frame->goaway.error_code;
      if (state_ != State::closed) state_ = State::draining;
      const std::string cause = "connection closed by the server (GOAWAY " +
                                http2_error(goaway_error_code_) + ") before the request was sent";
      for (std::uint64_t id : waiting_)
        if (std::unique_ptr<Stream> stream = take(id))
          stream->complete(send_failure(stream->url(), {cause}));
      waiting_.clear();
      on_exchange_left();
      break;
    }
    default: break;
  }
}

void H2Connection::on_begin_headers(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS) return;
  if (Stream* stream = find_stream(frame->hd.stream_id)) {
    // After a 100 block the status is still below 200, so the next block counts as a possible
    // final head. After a 200 it can only be trailers.
    stream->trailers = stream->response.status >= 200;
    stream->interim_block = false;
  }
}

int H2Connection::on_header(const nghttp2_frame* frame, std::string_view name,
                            std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* stream = find_stream(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // ":status" with "200" counts 7 + 3 + 32 = 42. The sum runs on over interim heads and trailers,
  // so splitting fields among blocks gains no extra room.
  stream->header_list_size += name.size() + value.size() + 32;
  if (stream->header_list_size > limits::kMaxResponseHeaderList) {
    refuse(*stream, header_limit_cause());
    // Skips the rest of the block; nghttp2 still decodes it, so HPACK stays in step.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (stream->trailers) return 0;
  if (name == ":status") {
    unsigned status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    stream->response.status = static_cast<std::uint16_t>(status);
    // The fields of a 1xx block are dropped below, and the final block later overwrites this
    // status.
    stream->interim_block = status < 200;
    return 0;
  }
  if (stream->interim_block || name.empty() || name.front() == ':') return 0;
  // Pseudo-headers come first in a block, so the status is already known here and decides which
  // limit applies.
  if (name == "content-length") {
    std::uint64_t length = 0;
    std::from_chars(value.data(), value.data() + value.size(), length);
    // Only noted here; on_frame_recv() refuses the stream once the whole block is in, so the
    // caller still receives the status and all the headers.
    stream->announced_too_long =
        is_successful(stream->response.status) && length > limits::kMaxResponseBody;
    if (!stream->decodes_body())
      stream->response.body.reserve(body_reserve(stream->response.status, length) + 64);
  }
  stream->response.headers.push_back(HttpHeader{std::string{name}, std::string{value}});
  return 0;
}

void H2Connection::on_data_chunk_recv(std::int32_t stream_id, const std::uint8_t* data,
                                      std::size_t len) {
  Stream* stream = find_stream(stream_id);
  if (stream == nullptr) return;
  HttpResponse& response = stream->response;
  const std::string_view piece{reinterpret_cast<const char*>(data), len};
  if (stream->content) {
    if (std::optional<std::string> failure = decode_content(*stream, piece, false))
      refuse(*stream, std::move(*failure));
    return;
  }
  if (stream->content_unread) return;
  if (stream->decodes_body()) {
    if (len > limits::kMaxResponseBody - stream->body_received)
      return refuse(*stream, body_limit_cause());
    stream->body_received += len;
    if (!response.decoded) {
      response.decoded = stream->request.request.make_decoder();
      if (!response.decoded) return refuse(*stream, "out of memory for the response body");
    }
    return response.decoded->feed(piece);
  }
  if (!append_body(response.status, response.body, piece)) refuse(*stream, body_limit_cause());
}

void H2Connection::begin_content(Stream& stream) {
  std::string codings;
  for (const HttpHeader& header : stream.response.headers) {
    if (header.name != "content-encoding") continue;
    if (!codings.empty()) codings += ", ";
    codings += header.value;
  }
  if (codings.empty()) return;
  // An error answer keeps only its head, which the sink stops at: no limit of the decoder's.
  const bool successful = is_successful(stream.response.status);
  auto made = ContentDecoder::make(codings, successful ? limits::kMaxResponseBody : SIZE_MAX);
  if (made && *made && stream.decodes_body()) {
    HttpResponse& response = stream.response;
    response.decoded = stream.request.request.make_decoder();
    if (!response.decoded) return refuse(stream, "out of memory for the response body");
    // Fed the bytes as they came, and fewer of them to hand over to its thread.
    if (response.decoded->undoes_coding())
      return response.decoded->take_coding(coding_for_decoder(std::move(*made), stream.url()));
  }
  if (made) {
    stream.content = std::move(*made);
    return;
  }
  if (successful) return refuse(stream, std::move(made).error());
  stream.content_unread = true;
  stream.response.body = "(" + std::move(made).error() + ")";
}

// Decoded blocks go where the raw bytes would have gone; a sink that fails stops the decoder, and
// the caller refuses the stream once the decoder has returned. The cause, if it failed.
std::optional<std::string> H2Connection::decode_content(Stream& stream, std::string_view piece,
                                                        bool end) {
  HttpResponse& response = stream.response;
  ContentDecoder& content = *stream.content;
  const ContentDecoder::Sink sink = [&stream](std::string_view block) {
    HttpResponse& response = stream.response;
    if (stream.decodes_body()) {
      if (!response.decoded) {
        response.decoded = stream.request.request.make_decoder();
        if (!response.decoded) {
          stream.sink_failure = "out of memory for the response body";
          return false;
        }
      }
      stream.body_received += block.size();
      response.decoded->feed(block);
      return true;
    }
    append_body(response.status, response.body, block);
    return is_successful(response.status) || response.body.size() < limits::kErrorBodyHead;
  };
  const ContentDecoder::Status status = end ? content.finish(sink) : content.feed(piece, sink);
  if (!stream.sink_failure.empty()) return stream.sink_failure;
  switch (status) {
    case ContentDecoder::Status::ok:
    case ContentDecoder::Status::stopped: return std::nullopt;
    case ContentDecoder::Status::limit: return body_limit_cause();
    case ContentDecoder::Status::failed: break;
  }
  if (is_successful(response.status)) return content.error();
  // An error answer still fails with its status; its message says why its body is missing.
  response.body = "(the body, compressed with " + content.codings() +
                  ", could not be decoded: " + content.error() + ")";
  stream.content.reset();
  stream.content_unread = true;
  return std::nullopt;
}

// More than we keep: the server is told to stop at once, what arrived is freed, and the exchange
// fails (before the head as a send failure, after it as an unreadable body).
void H2Connection::refuse(Stream& refused, std::string cause) {
  // The stream now belongs to this function and is destroyed at its end, so callers must not touch
  // their pointer afterwards. They found it by stream id, so that id is valid for the reset below.
  std::unique_ptr<Stream> stream = take(refused.request.id);
  stream->response.body = std::string{};
  stream->response.decoded.reset();
  stream->fail(send_failure(stream->url(), {std::move(cause)}));
  // Only queues the frame. This runs inside a receive callback, so after_io() sends it when
  // nghttp2 returns.
  reset_stream(stream->stream_id);
  on_exchange_left();
}

void H2Connection::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
  auto it = stream_ids_.find(stream_id);
  if (it == stream_ids_.end()) return;  // abandoned or timed out: already completed
  std::unique_ptr<Stream> stream = take(it->second);
  if (!stream) return;
  std::optional<std::string> unreadable;
  if (error_code == NGHTTP2_NO_ERROR && stream->ended && stream->content)
    unreadable = decode_content(*stream, {}, true);
  if (unreadable) {
    stream->response.body = std::string{};
    stream->response.decoded.reset();
    stream->fail(send_failure(stream->url(), {std::move(*unreadable)}));
  } else if (error_code == NGHTTP2_NO_ERROR && stream->ended) {
    reserve_body_padding(stream->response.body);
    stream->complete(std::move(stream->response));
  } else {
    std::string cause;
    if (goaway_last_stream_id_ >= 0 && stream_id > goaway_last_stream_id_) {
      cause = "connection closed by the server (GOAWAY " + http2_error(goaway_error_code_) +
              ") before the stream was processed";
    } else if (!stream->not_sent.empty()) {
      cause = stream->not_sent;
    } else if (stream->reset_by_peer) {
      cause = "http2 error: stream error received: " + http2_error(error_code);
    } else if (error_code == NGHTTP2_NO_ERROR) {
      cause = "stream closed before the response was complete";
    } else {
      cause = "http2 error: stream error detected: " + http2_error(error_code);
    }
    stream->fail(send_failure(stream->url(), {std::move(cause)}));
  }
  on_exchange_left();
}

void H2Connection::on_frame_not_send(const nghttp2_frame* frame, int lib_error_code) {
  // For a request's HEADERS, nghttp2 closes the stream right after this, and on_stream_close()
  // turns the stored text into the failure.
  if (frame->hd.type != NGHTTP2_HEADERS) return;
  if (Stream* stream = find_stream(frame->hd.stream_id))
    stream->not_sent = std::string{"request not sent: "} + nghttp2_strerror(lib_error_code);
}

ssize_t H2Connection::data_source_read(std::int32_t stream_id, std::uint8_t* buf,
                                       std::size_t length, std::uint32_t* data_flags) {
  Stream* stream = find_stream(stream_id);
  // Fails this stream only; the session and its other streams carry on.
  if (stream == nullptr || !stream->request.request.body)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string& body = *stream->request.request.body;
  // If each call offers 16,384 bytes, a 40,000-byte body goes out as 16,384, 16,384 and 7,232, and
  // the last piece carries the EOF flag that ends our side of the stream.
  const std::size_t n = std::min(length, body.size() - stream->body_sent);
  // A slice of the body into nghttp2's frame buffer: bytes, not a C string.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(buf, body.data() + stream->body_sent, n);
  stream->body_sent += n;
  if (stream->body_sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Connection::on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame,
                                   void* self) noexcept {
  return guarded([&] {
    static_cast<H2Connection*>(self)->on_frame_recv(frame);
    return 0;
  });
}

int H2Connection::on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame,
                                      void* self) noexcept {
  return guarded([&] {
    static_cast<H2Connection*>(self)->on_begin_headers(frame);
    return 0;
  });
}

int H2Connection::on_header_cb(nghttp2_session*, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t namelen,
                               const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                               void* self) noexcept {
  return guarded([&] {
    return static_cast<H2Connection*>(self)->on_header(
        frame, {reinterpret_cast<const char*>(name), namelen},
        {reinterpret_cast<const char*>(value), valuelen});
  });
}

int H2Connection::on_data_chunk_recv_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                        const std::uint8_t* data, std::size_t len,
                                        void* self) noexcept {
  return guarded([&] {
    static_cast<H2Connection*>(self)->on_data_chunk_recv(stream_id, data, len);
    return 0;
  });
}

// nghttp2_on_stream_close_callback.
int H2Connection::on_stream_close_cb(nghttp2_session*, std::int32_t stream_id,
                                     std::uint32_t error_code, void* self) noexcept {
  return guarded([&] {
    static_cast<H2Connection*>(self)->on_stream_close(stream_id, error_code);
    return 0;
  });
}

int H2Connection::on_frame_not_send_cb(nghttp2_session*, const nghttp2_frame* frame,
                                       int lib_error_code, void* self) noexcept {
  return guarded([&] {
    static_cast<H2Connection*>(self)->on_frame_not_send(frame, lib_error_code);
    return 0;
  });
}

int H2Connection::error_cb(nghttp2_session*, int, const char* msg, std::size_t len,
                           void* self) noexcept {
  return guarded([&] {
    static_cast<H2Connection*>(self)->on_error({msg, len});
    return 0;
  });
}

ssize_t H2Connection::data_source_read_cb(nghttp2_session*, std::int32_t stream_id,
                                          std::uint8_t* buf, std::size_t length,
                                          std::uint32_t* data_flags, nghttp2_data_source*,
                                          void* self) noexcept {
  return guarded([&]() -> ssize_t {
    return static_cast<H2Connection*>(self)->data_source_read(stream_id, buf, length, data_flags);
  });
}

const nghttp2_session_callbacks* H2Connection::callbacks() {
  // One table serves all sessions, since the connection arrives through the user pointer. As with
  // the options, a failed allocation is remembered as null.
  static const nghttp2_session_callbacks* const callbacks =
      [] {
        nghttp2_session_callbacks* raw = nullptr;
        if (nghttp2_session_callbacks_new(&raw) != 0)
          return std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>{};
        nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &on_frame_recv_cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(raw, &on_begin_headers_cb);
        nghttp2_session_callbacks_set_on_header_callback(raw, &on_header_cb);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, &on_data_chunk_recv_cb);
        nghttp2_session_callbacks_set_on_stream_close_callback(raw, &on_stream_close_cb);
        nghttp2_session_callbacks_set_on_frame_not_send_callback(raw, &on_frame_not_send_cb);
        nghttp2_session_callbacks_set_error_callback2(raw, &error_cb);
        return std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>{raw};
      }()
          .release();
  return callbacks;
}

}  // namespace zorvane::detail
