// One HTTP/2 connection: its socket, its nghttp2_session and every exchange on it, all touched
// only on executor_ (the client's one thread): the whole locking story. Kept alive by its read
// loop, which holds shared_from_this(); timers and writes find their exchange again by id.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "exchange.hpp"
#include "tls.hpp"

namespace zorvane::detail {

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  // Starts connecting at once; `tls` is null for h2c (prior knowledge, preface first).
  static std::shared_ptr<H2Connection> open(Executor executor, Origin origin,
                                            std::shared_ptr<asio::ssl::context> tls,
                                            std::shared_ptr<const HttpClientOptions> options);
  H2Connection(Executor executor, Origin origin, std::shared_ptr<asio::ssl::context> tls,
               std::shared_ptr<const HttpClientOptions> options);
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;
  ~H2Connection();

  // Everything below: executor_ only.

  // Takes the exchange; its sink is completed exactly once from here on. Before the server's
  // first SETTINGS it waits, so that the server's stream limit is known before any stream opens;
  // past that limit it waits for a stream to close.
  void add(ExchangeRequest request, std::shared_ptr<ExchangeSink> sink);
  // Completes the exchange as aborted and resets its stream at once. False if it is not here.
  bool abandon(std::uint64_t id);
  // Whether one more exchange fits under the server's SETTINGS_MAX_CONCURRENT_STREAMS; while the
  // limit is still unknown (connecting) every exchange waits here.
  bool has_room() const noexcept;
  bool is_closed() const noexcept { return state_ == State::closed; }
  // The owning client is gone: fails what is left and closes.
  void shutdown();
  // Closes now if no exchange is here, else once the last one has left, instead of idling.
  void close_once_idle();

 private:
  struct Stream;
  struct SessionDeleter {
    void operator()(nghttp2_session* session) const noexcept { nghttp2_session_del(session); }
  };
  using Session = std::unique_ptr<nghttp2_session, SessionDeleter>;
  // connecting: TCP/TLS; awaiting_settings: preface sent, no stream opened yet; draining: GOAWAY
  // received or sent, the open streams finish and nothing new starts.
  enum class State { connecting, awaiting_settings, ready, draining, closed };

  static asio::awaitable<void> run(std::shared_ptr<H2Connection> self);
  asio::awaitable<void> connect_and_read();
  bool start_session();
  void submit_waiting();
  void submit(Stream& stream);
  // mem_recv and mem_send; whatever a callback could not do inside them is done on return.
  ssize_t receive(const std::uint8_t* data, std::size_t size);
  ssize_t send_some(const std::uint8_t** data);
  void end_if_asked();
  void flush();
  void flush_soon();
  void on_written(const boost::system::error_code& ec);
  void fail_all(const std::vector<std::string>& causes);
  void fail_connect(const std::vector<std::string>& causes);
  // The server speaks HTTP/1.x: every exchange fails with one message, or in automatic mode
  // goes on over HTTP/1.1 (the client's sink takes care of that).
  void fail_wrong_protocol(std::string_view what);
  static std::string alpn_refusal(AlpnAnswer answer);
  void close_socket();
  std::unique_ptr<Stream> take(std::uint64_t id);
  Stream* find_stream(std::int32_t stream_id);
  void reset_stream(std::int32_t stream_id);
  void refuse(Stream& stream, std::string cause);
  void on_exchange_left();  // never flushes: it runs inside nghttp2 callbacks too
  void after_io();          // outside callbacks: start what became possible, then flush
  void arm_idle_timer();
  void on_idle_timeout();
  void on_deadline(std::uint64_t id);
  void finish_draining();

  void on_frame_recv(const nghttp2_frame* frame);
  void on_begin_headers(const nghttp2_frame* frame);
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  void on_data_chunk_recv(std::int32_t stream_id, const std::uint8_t* data, std::size_t len);
  void begin_content(Stream& stream);
  std::optional<std::string> decode_content(Stream& stream, std::string_view piece, bool end);
  void on_stream_close(std::int32_t stream_id, std::uint32_t error_code);
  void on_frame_not_send(const nghttp2_frame* frame, int lib_error_code);
  void on_error(std::string_view message) { last_error_ = message; }
  ssize_t data_source_read(std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags);

  static int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* self) noexcept;
  static int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* self) noexcept;
  static int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                          std::uint8_t flags, void* self) noexcept;
  static int on_data_chunk_recv_cb(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t len, void* self) noexcept;
  static int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                                void* self) noexcept;
  static int on_frame_not_send_cb(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                                  void* self) noexcept;
  static int error_cb(nghttp2_session*, int lib_error_code, const char* msg, std::size_t len,
                      void* self) noexcept;
  static ssize_t data_source_read_cb(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                     std::size_t length, std::uint32_t* data_flags,
                                     nghttp2_data_source* source, void* self) noexcept;
  static const nghttp2_session_callbacks* callbacks();

  Executor executor_;
  Origin origin_;
  std::shared_ptr<const HttpClientOptions> options_;
  Socket socket_;  // TCP or TLS, fixed at connect
  Session session_;
  State state_ = State::connecting;
  std::unordered_map<std::uint64_t, std::unique_ptr<Stream>> exchanges_;  // every exchange here
  std::unordered_map<std::int32_t, std::uint64_t> stream_ids_;            // the submitted ones
  std::deque<std::uint64_t> waiting_;        // not yet submitted, in arrival order
  std::int32_t goaway_last_stream_id_ = -1;  // -1: no GOAWAY received
  std::uint32_t goaway_error_code_ = 0;
  std::string last_error_;        // nghttp2's words for the last connection error it detected
  std::vector<std::uint8_t> in_;  // read buffer
  std::string out_;               // mem_send's pointer dies at its next call: copy, then write
  bool writing_ = false;          // flush() keeps at most one async_write in flight
  bool flush_posted_ = false;     // flush_soon() has a flush queued behind the ready handlers
  bool in_session_ = false;       // inside mem_recv or mem_send, whose callbacks must not end it
  bool end_asked_ = false;        // finish_draining() waits for them to return
  bool close_once_idle_ = false;  // no idle time: drained as soon as no exchange is left
  Timer idle_timer_;
};

}  // namespace zorvane::detail
