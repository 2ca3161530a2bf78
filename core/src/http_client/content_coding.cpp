// The content decoder: a chain of stages, each inflating (zlib) or decompressing (libzstd) into
// its own fixed block, which is handed to the next stage before the block is filled again.
#include "content_coding.hpp"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <exception>

namespace zorvane::detail {

namespace {

using Status = ContentDecoder::Status;
using Emit = std::function<Status(std::string_view block)>;

// The largest window a zstd coding may use over HTTP (8 MiB): a frame asking for more is refused
// instead of making us allocate what the frame names.
constexpr int kZstdWindowLogMax = 23;

constexpr std::string_view kTruncated = "the body ended before the compressed data did (truncated)";

std::string lower_trimmed(std::string_view token) {
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  std::string out{token};
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

struct ContentDecoder::Stage {
  explicit Stage(std::string coding) : name{std::move(coding)} {}
  virtual ~Stage() = default;
  // Decodes all of `input`, handing each block on as it fills.
  virtual Status process(std::string_view input, const Emit& emit) = 0;
  // No more input: ok only when the coding's stream is complete.
  virtual Status finish() = 0;

  std::string name;  // as the server wrote it, lower case
  std::string error;
  std::array<unsigned char, kDecodeBlock> block;
};

namespace {

class ZlibStage final : public ContentDecoder::Stage {
 public:
  // gzip: one member or several in a row; deflate: zlib-wrapped, or raw as some servers send it.
  ZlibStage(std::string coding, bool gzip) : Stage{std::move(coding)}, gzip_{gzip} {}
  ~ZlibStage() override {
    if (initialized_) inflateEnd(&z_);
  }

  Status process(std::string_view input, const Emit& emit) override {
    if (input.empty()) return Status::ok;
    seen_input_ = true;
    if (!initialized_ && !gzip_) {
      // Which deflate it is shows in its first two bytes: gather them across pieces.
      head_.append(input);
      if (head_.size() < 2) return Status::ok;
      input = head_;
    }
    if (!initialized_ && !start()) return Status::failed;
    Status status = inflate_all(input, emit);
    head_ = std::string{};
    return status;
  }

  Status finish() override {
    if (!seen_input_ || ended_) return Status::ok;
    if (!initialized_ && !start()) return Status::failed;  // one byte of deflate: not a stream
    error = kTruncated;
    return Status::failed;
  }

 private:
  bool start() {
    int window_bits = 16 + MAX_WBITS;
    if (!gzip_) {
      const auto b0 = static_cast<unsigned char>(head_[0]);
      const auto b1 = static_cast<unsigned char>(head_.size() > 1 ? head_[1] : 0);
      const bool zlib_header = (b0 & 0x0f) == Z_DEFLATED && (b0 >> 4) <= 7 &&
                               ((static_cast<unsigned>(b0) << 8) | b1) % 31 == 0;
      window_bits = zlib_header ? MAX_WBITS : -MAX_WBITS;
    }
    if (inflateInit2(&z_, window_bits) != Z_OK) {
      error = "out of memory";
      return false;
    }
    initialized_ = true;
    return true;
  }

  Status inflate_all(std::string_view input, const Emit& emit) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    while (z_.avail_in > 0 || pending_) {
      if (ended_) {
        if (!gzip_) {
          error = "data after the end of the compressed stream";
          return Status::failed;
        }
        inflateReset(&z_);  // a further gzip member
        ended_ = false;
      }
      z_.next_out = block.data();
      z_.avail_out = static_cast<uInt>(block.size());
      const int rv = inflate(&z_, Z_NO_FLUSH);
      const std::size_t produced = block.size() - z_.avail_out;
      pending_ = z_.avail_out == 0;  // a full block may leave output inside zlib
      // What came out before a fault goes on first, as it would have had the body been cut
      // just before the fault: a later stage then fails the same way wherever the cuts fall.
      if (produced > 0) {
        if (Status status = emit({reinterpret_cast<const char*>(block.data()), produced});
            status != Status::ok)
          return status;
      }
      if (rv == Z_STREAM_END) {
        ended_ = true;
        pending_ = false;
      } else if (rv == Z_BUF_ERROR) {
        pending_ = false;  // nothing more to give without input
      } else if (rv != Z_OK) {
        error = z_.msg != nullptr ? z_.msg : "invalid compressed data";
        return Status::failed;
      }
      if (rv == Z_BUF_ERROR && produced == 0 && z_.avail_in > 0) {
        error = "invalid compressed data";
        return Status::failed;
      }
    }
    return Status::ok;
  }

  bool gzip_;
  z_stream z_{};
  bool initialized_ = false;
  bool seen_input_ = false;
  bool ended_ = false;
  bool pending_ = false;
  std::string head_;
};

// The longest a zstd frame's header can be.
constexpr std::size_t kZstdHeaderMax = 18;

class ZstdStage final : public ContentDecoder::Stage {
 public:
  explicit ZstdStage(std::string coding) : Stage{std::move(coding)} {}
  ~ZstdStage() override { ZSTD_freeDStream(stream_); }

  Status process(std::string_view input, const Emit& emit) override {
    if (input.empty()) return Status::ok;
    seen_input_ = true;
    if (stream_ == nullptr && !start()) return Status::failed;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      if (!magic_allowed(input.substr(in.pos))) {
        error = ZSTD_getErrorString(ZSTD_error_prefix_unknown);
        return Status::failed;
      }
      ZSTD_outBuffer out{block.data(), block.size(), 0};
      const std::size_t before = in.pos;
      const std::size_t hint = ZSTD_decompressStream(stream_, &out, &in);
      if (head_.size() < kZstdHeaderMax)
        head_.append(
            input.substr(before, std::min(in.pos - before, kZstdHeaderMax - head_.size())));
      frame_out_ += out.pos;
      if (out.pos > 0) {  // first, as in ZlibStage
        if (Status status = emit({reinterpret_cast<const char*>(block.data()), out.pos});
            status != Status::ok)
          return status;
      }
      if (ZSTD_isError(hint)) {
        error = ZSTD_getErrorName(hint);
        return Status::failed;
      }
      frame_open_ = hint != 0;
      if (!frame_open_ && !frame_kept_its_word()) {
        error = ZSTD_getErrorString(ZSTD_error_corruption_detected);
        return Status::failed;
      }
      if (in.pos == in.size && out.pos < out.size) return Status::ok;
    }
  }

  Status finish() override {
    if (!seen_input_ || !frame_open_) return Status::ok;
    error = kTruncated;
    return Status::failed;
  }

 private:
  bool start() {
    stream_ = ZSTD_createDStream();
    if (stream_ == nullptr ||
        ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
      error = "out of memory";
      return false;
    }
    return true;
  }

  // The coding is RFC 8878's format: a frame or a skippable frame. libzstd also reads the formats
  // of its versions before 1.0, but only when their magic arrives in one piece, so where the
  // pieces end would decide whether a body decodes; those are refused here, before any of their
  // bytes reach it. Checked as the fourth byte of a frame is about to be fed.
  bool magic_allowed(std::string_view next) const {
    if (head_.size() >= 4 || head_.size() + next.size() < 4) return true;
    const std::string magic = head_ + std::string{next.substr(0, 4 - head_.size())};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(magic[i]); };
    const bool frame = byte(0) == 0x28 && byte(1) == 0xb5 && byte(2) == 0x2f && byte(3) == 0xfd;
    const bool skippable =
        (byte(0) & 0xf0) == 0x50 && byte(1) == 0x2a && byte(2) == 0x4d && byte(3) == 0x18;
    return frame || skippable;
  }

  // Fed a frame whole, libzstd refuses one whose content is not the size its header declares; fed
  // it in small pieces, it does not check: the check is made here, so that where the pieces end
  // does not decide. Starts the next frame's count.
  bool frame_kept_its_word() {
    const unsigned long long declared = ZSTD_getFrameContentSize(head_.data(), head_.size());
    const bool kept = declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR ||
                      declared == frame_out_;
    head_.clear();
    frame_out_ = 0;
    return kept;
  }

  ZSTD_DStream* stream_ = nullptr;
  bool seen_input_ = false;
  bool frame_open_ = false;      // inside a frame: the body may not end here
  std::string head_;             // the current frame's first bytes, up to a header's longest
  std::uint64_t frame_out_ = 0;  // what the current frame has decoded to
};

}  // namespace

Result<std::unique_ptr<ContentDecoder>, std::string> ContentDecoder::make(std::string_view codings,
                                                                          std::size_t limit) {
  std::vector<std::unique_ptr<Stage>> stages;
  std::string named;
  while (!codings.empty()) {
    const std::size_t comma = std::min(codings.find(','), codings.size());
    std::string coding = lower_trimmed(codings.substr(0, comma));
    codings.remove_prefix(std::min(comma + 1, codings.size()));
    if (coding.empty() || coding == "identity") continue;
    if (!named.empty()) named += ", ";
    named += coding;
    if (coding == "gzip" || coding == "x-gzip")
      stages.push_back(std::make_unique<ZlibStage>(coding, true));
    else if (coding == "deflate")
      stages.push_back(std::make_unique<ZlibStage>(coding, false));
    else if (coding == "zstd")
      stages.push_back(std::make_unique<ZstdStage>(coding));
    else
      return "The server answered with content-encoding \"" + coding +
             "\", which this client does not decode";
  }
  if (stages.empty()) return std::unique_ptr<ContentDecoder>{};
  std::reverse(stages.begin(), stages.end());
  return std::unique_ptr<ContentDecoder>{
      new ContentDecoder{std::move(stages), std::move(named), limit}};
}

ContentDecoder::ContentDecoder(std::vector<std::unique_ptr<Stage>> stages, std::string codings,
                               std::size_t limit)
    : stages_{std::move(stages)}, codings_{std::move(codings)}, limit_{limit} {}

ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Status ContentDecoder::feed(std::string_view piece, const Sink& sink) noexcept {
  if (status_ != Status::ok) return status_;
  return settle(run(0, piece, false, sink));
}

ContentDecoder::Status ContentDecoder::finish(const Sink& sink) noexcept {
  if (status_ != Status::ok) return status_;
  return settle(run(0, {}, true, sink));
}

ContentDecoder::Status ContentDecoder::run(std::size_t stage, std::string_view input, bool last,
                                           const Sink& sink) noexcept {
  try {
    if (stage == stages_.size()) {
      if (input.size() > limit_ - decoded_) return Status::limit;
      decoded_ += input.size();
      if (!input.empty() && !sink(input)) return Status::stopped;
      return Status::ok;
    }
    Stage& here = *stages_[stage];
    const Emit emit = [this, stage, &sink](std::string_view block) {
      return run(stage + 1, block, false, sink);
    };
    Status status = here.process(input, emit);
    if (status == Status::ok && last) {
      status = here.finish();
      if (status == Status::ok) status = run(stage + 1, {}, true, sink);
    }
    if (status == Status::failed && error_.empty()) error_ = here.name + ": " + here.error;
    return status;
  } catch (const std::exception&) {
    if (error_.empty()) error_ = codings_ + ": out of memory";
    return Status::failed;
  }
}

ContentDecoder::Status ContentDecoder::settle(Status status) noexcept {
  status_ = status;
  return status;
}

}  // namespace zorvane::detail
