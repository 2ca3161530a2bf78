// Test peers for the transport tests: the scriptable node server of http_peer.js run as a child
// process (its JSON event lines collected by a reader thread), and throwaway self-signed
// certificates made with the openssl command line. Loopback only; each peer is stopped by PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zorvane::testing {

using Json = nlohmann::json;

class HttpPeer {
 public:
  // `args` as http_peer.js takes them: {} for h2c, {"--tls", cert, key}, {"--http1"}, ...
  explicit HttpPeer(std::vector<std::string> args = {}) {
    int out[2];
    int in[2];
    // Close-on-exec: a second peer must not inherit this one's pipes and keep them open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::vector<std::string> argv_strings{"node",
                                          ZORVANE_SOURCE_DIR "/core/tests/support/http_peer.js"};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (spawned != 0) throw std::runtime_error("cannot start node");
    stdin_ = in[1];
    reader_ = std::thread{[this, fd = out[0]] { read_lines(fd); }};
    const bool started = wait_for([](const std::vector<Json>& events) { return !events.empty(); },
                                  std::chrono::seconds{20});
    const std::vector<Json> listening = events("listening");
    if (!started || listening.empty()) {
      stop();
      throw std::runtime_error("the test peer did not start");
    }
    port_ = listening.front()["port"].get<std::uint16_t>();
  }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;
  ~HttpPeer() { stop(); }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path, std::string_view scheme = "http",
                  std::string_view host = "127.0.0.1") const {
    return std::string{scheme} + "://" + std::string{host} + ":" + std::to_string(port_) +
           std::string{path};
  }

  // Every event of `kind` so far, in order.
  std::vector<Json> events(std::string_view kind) const {
    std::lock_guard lock{mutex_};
    std::vector<Json> found;
    for (const Json& e : events_)
      if (e.value("event", "") == kind) found.push_back(e);
    return found;
  }
  std::size_t count(std::string_view kind) const { return events(kind).size(); }

  // The request records once there are at least `n`. Our answer may come back before the
  // record crosses the pipe; records of connections precede those of their requests.
  std::vector<Json> requests(std::size_t n,
                             std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    wait_for(
        [n](const std::vector<Json>& all) {
          return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Json& e) {
                   return e.value("event", "") == "request";
                 })) >= n;
        },
        limit);
    return events("request");
  }

  // Blocks until `done(all events)` holds or `limit` passes; false on the latter.
  bool wait_for(const std::function<bool(const std::vector<Json>&)>& done,
                std::chrono::milliseconds limit) {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        Json event = Json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        std::lock_guard lock{mutex_};
        events_.push_back(std::move(event));
        changed_.notify_all();
      }
    }
    ::close(fd);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::close(stdin_);  // the peer exits when its stdin ends
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

// A self-signed certificate and its key, in a temp dir removed with the object.
class SelfSignedCert {
 public:
  // `san` as openssl's subjectAltName, e.g. "DNS:localhost,IP:127.0.0.1".
  explicit SelfSignedCert(const std::string& san) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvane-cert-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    cert_path_ = (dir_ / "cert.pem").string();
    key_path_ = (dir_ / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zorvane-test -keyout '" +
        key_path_ + "' -out '" + cert_path_ + "' -addext 'subjectAltName=" + san +
        "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    std::ifstream in{cert_path_};
    std::stringstream text;
    text << in.rdbuf();
    pem_ = text.str();
  }
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;
  ~SelfSignedCert() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& cert_path() const { return cert_path_; }
  const std::string& key_path() const { return key_path_; }
  const std::string& pem() const { return pem_; }

 private:
  std::filesystem::path dir_;
  std::string cert_path_;
  std::string key_path_;
  std::string pem_;
};

}  // namespace zorvane::testing
