// The content decoder on any bytes: fed whole or in pieces of any sizes it must end the same
// way (the same status, the same bytes when it succeeds, zlib's same words when it fails; under
// two codings, a refusal may come from either), hand on blocks of at most kDecodeBlock and never
// pass its limit; and what zlib or libzstd compresses here must come back as it was.
//
// Input: a byte choosing the codings (low 3 bits) and whether the rest is compressed here first
// (bit 7), a byte seeding the piece sizes, then the body.
#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/content_coding.hpp"

namespace {

using zorvane::detail::ContentDecoder;
using zorvane::detail::kDecodeBlock;

constexpr std::size_t kLimit = 1 << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Ending {
  ContentDecoder::Status status = ContentDecoder::Status::ok;
  std::string bytes;
  std::string error;
};

Ending decode(std::string_view codings, std::string_view body, unsigned seed) {
  auto made = ContentDecoder::make(codings, kLimit);
  if (!made || !*made) fail("the table's codings are known");
  ContentDecoder& decoder = **made;
  Ending out;
  const ContentDecoder::Sink sink = [&](std::string_view block) {
    if (block.empty() || block.size() > kDecodeBlock) fail("a block of the wrong size");
    out.bytes.append(block);
    return true;
  };
  while (!body.empty() && out.status == ContentDecoder::Status::ok) {
    // Pieces from 1 byte up, as DATA frames might cut them; 0 takes the rest at once.
    const std::size_t size = seed == 0 ? body.size() : 1 + seed % 97;
    seed = seed * 1103515245u + 12345u;
    out.status = decoder.feed(body.substr(0, size), sink);
    body.remove_prefix(std::min(size, body.size()));
  }
  if (out.status == ContentDecoder::Status::ok) out.status = decoder.finish(sink);
  if (out.bytes.size() > kLimit) fail("past the limit");
  if (out.bytes.size() != decoder.decoded()) fail("decoded() is not what was handed on");
  out.error = decoder.error();
  return out;
}

std::string deflated(std::string_view body, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("zlib");
  std::string out(deflateBound(&z, body.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("zlib");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd_compressed(std::string_view body) {
  std::string out(ZSTD_compressBound(body.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 1);
  if (ZSTD_isError(n)) fail("zstd");
  out.resize(n);
  return out;
}

struct Coding {
  const char* header;
  std::string (*encode)(std::string_view body);
};

const Coding kCodings[] = {
    {"gzip", [](std::string_view b) { return deflated(b, 16 + MAX_WBITS); }},
    {"deflate", [](std::string_view b) { return deflated(b, MAX_WBITS); }},
    {"deflate", [](std::string_view b) { return deflated(b, -MAX_WBITS); }},
    {"zstd", zstd_compressed},
    {"gzip, zstd", [](std::string_view b) { return zstd_compressed(deflated(b, 16 + MAX_WBITS)); }},
    {"x-gzip", [](std::string_view b) { return deflated(b, 16 + MAX_WBITS); }},
    {"zstd, deflate", [](std::string_view b) { return deflated(zstd_compressed(b), MAX_WBITS); }},
    {"identity, zstd", zstd_compressed},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Coding& coding = kCodings[data[0] & 7];
  const bool compress_here = (data[0] & 0x80) != 0;
  const unsigned seed = data[1];
  std::string_view body{reinterpret_cast<const char*>(data + 2), size - 2};
  std::string wire = compress_here ? coding.encode(body) : std::string{body};

  const Ending whole = decode(coding.header, wire, 0);
  const Ending pieces = decode(coding.header, wire, seed == 0 ? 1 : seed);
  // Under two codings, which one names a fault can depend on the cuts: zstd checks a frame
  // whole before it hands any of it on when the frame is all there, and in pieces the stage
  // after it may see a fault in the bytes handed on first. libzstd's words for a fault may
  // depend on them too (its readers of the old formats).
  const std::string_view header = coding.header;
  const bool stacked = header.find(',') != std::string_view::npos &&
                       header.find("identity") == std::string_view::npos;
  const bool same_words = !stacked && header.find("zstd") == std::string_view::npos;
  const auto refused = [](const Ending& e) {
    return e.status == ContentDecoder::Status::failed || e.status == ContentDecoder::Status::limit;
  };
  // libzstd reads a frame that is whole in one piece, its size declared, by another path than
  // one that comes in pieces, and the two disagree on some malformed frames (an RLE block of no
  // bytes, say): one refuses it as corrupt where the other decodes what the frame declares (the
  // decoder checks that count itself). That disagreement is libzstd's; any other is ours.
  const auto zstd_paths_differ = [&](const Ending& a, const Ending& b) {
    const bool involved = header.find("zstd") != std::string_view::npos;
    const auto corrupt = [](const Ending& e) {
      return e.status == ContentDecoder::Status::failed &&
             e.error.find("zstd: Data corruption detected") != std::string::npos;
    };
    return involved && ((corrupt(a) && !refused(b)) || (corrupt(b) && !refused(a)));
  };
  if (zstd_paths_differ(whole, pieces)) return 0;
  if (stacked ? (whole.status != pieces.status && !(refused(whole) && refused(pieces)))
              : whole.status != pieces.status || (same_words && whole.error != pieces.error))
    fail("pieces end otherwise than the whole");
  // Past a fault or the limit, how much came out before it depends on where the pieces ended.
  if (whole.status == ContentDecoder::Status::ok && whole.bytes != pieces.bytes)
    fail("pieces decode to other bytes than the whole");
  if ((whole.status == ContentDecoder::Status::failed) == whole.error.empty())
    fail("an error is named exactly when the decoding failed");
  if (compress_here && body.size() <= kLimit &&
      (whole.status != ContentDecoder::Status::ok || whole.bytes != body))
    fail("a body compressed here does not come back as it was");
  return 0;
}
