// The content decoder against bodies compressed here by zlib and libzstd: every coding, cut at
// every byte, gives the same bytes; bombs stop at the limit in bounded blocks; corrupt,
// truncated and unknown codings fail in words that name the coding.
#include "http_client/content_coding.hpp"  // first: proves the header is self-contained

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane::detail {
namespace {

using Status = ContentDecoder::Status;

// Compresses the whole body in one call. window_bits picks the wrapper as well as the window size,
// so one function serves all three deflate-family forms. The EXPECT macros don't stop the
// function, so after a zlib error it still returns whatever was written.
std::string deflated(std::string_view body, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is taken after deflateInit2 because it depends on the stream's settings, wrapper
  // included. With that much room a single Z_FINISH call reaches Z_STREAM_END and needs no output
  // loop.
  std::string out(deflateBound(&z, body.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// MAX_WBITS is 15. zlib reads 16 + 15 = 31 as a gzip header and trailer, 15 as a zlib wrapper and
// -15 as bare deflate data with no header or checksum.
std::string gzipped(std::string_view body) { return deflated(body, 16 + MAX_WBITS); }
std::string zlib_wrapped(std::string_view body) { return deflated(body, MAX_WBITS); }
std::string raw_deflated(std::string_view body) { return deflated(body, -MAX_WBITS); }

std::string zstd_compressed(std::string_view body, int level = 3) {
  std::string out(ZSTD_compressBound(body.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A small answer-like body: repetitive JSON with some noise, so every coding has blocks of both
// kinds to get through.
std::string sample_body() {
  // The fixed seed makes the body the same on every run, so a failing cut can be reproduced.
  std::mt19937 random{7};
  std::string body = R"({"object":"list","data":[)";
  for (int i = 0; i < 12; ++i) {
    body += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":[)";
    // Each number is below 1 and printed with six decimals: 12345 becomes 0.123450. Its trailing
    // comma is why the array is closed with a plain 0.5.
    for (int j = 0; j < 6; ++j) body += std::to_string(random() % 100000 / 1e5) + ",";
    body += "0.5]},";
  }
  // The empty object follows the last item's comma and keeps the JSON valid.
  body += R"({}],"model":"m"})";
  return body;
}

struct Decoded {
  Status status = Status::ok;
  std::string bytes;
  std::string error;
  std::size_t largest_block = 0;
};

// Feeds the pieces in order to one decoder, then finishes it. The views must stay valid only
// during the call, because the sink appends copies, so callers may pass temporaries.
Decoded decode_in_pieces(std::string_view codings, const std::vector<std::string_view>& pieces,
                         std::size_t limit = SIZE_MAX) {
  auto made = ContentDecoder::make(codings, limit);
  EXPECT_TRUE(made) << codings;
  Decoded out;
  // A header with nothing to undo gives a null decoder, not an error. The result is then ok with
  // no bytes, and the pieces are not passed through.
  if (!made || !*made) return out;
  ContentDecoder& decoder = **made;
  const ContentDecoder::Sink sink = [&](std::string_view block) {
    out.bytes.append(block);
    out.largest_block = std::max(out.largest_block, block.size());
    return true;
  };
  for (std::string_view piece : pieces) {
    out.status = decoder.feed(piece, sink);
    // The first status other than ok ends the run and skips finish, so the result keeps the status
    // of the call that failed.
    if (out.status != Status::ok) break;
  }
  if (out.status == Status::ok) out.status = decoder.finish(sink);
  out.error = decoder.error();
  return out;
}

struct Coding {
  const char* header;
  std::string (*encode)(std::string_view);
};

// Content-Encoding lists codings in the order they were applied, so "gzip, zstd" means gzip inside
// and zstd outside, and decoding starts with zstd.
std::string gzip_then_zstd(std::string_view body) { return zstd_compressed(gzipped(body)); }

// "deflate" appears twice because bodies arrive under that label both with and without the zlib
// wrapper, and the decoder has only the bytes to tell them apart. The zstd entry needs a lambda
// because a default argument does not make zstd_compressed fit the one-parameter pointer type.
const Coding kCodings[] = {
    {"gzip", gzipped},
    {"x-gzip", gzipped},
    {"deflate", zlib_wrapped},
    {"deflate", raw_deflated},
    {"zstd", [](std::string_view body) { return zstd_compressed(body); }},
    {"gzip, zstd", gzip_then_zstd},
    {"identity, GZIP ", gzipped},
};

TEST(ContentDecoder, GivesTheSameBytesWhereverTheBodyIsCut) {
  const std::string body = sample_body();
  for (const Coding& coding : kCodings) {
    SCOPED_TRACE(coding.header);
    const std::string wire = coding.encode(body);
    // Both ends are included: cut 0 makes the first piece empty and cut wire.size() the second, so
    // empty pieces must be harmless.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      SCOPED_TRACE(cut);
      const std::string_view all = wire;
      Decoded out = decode_in_pieces(coding.header, {all.substr(0, cut), all.substr(cut)});
      ASSERT_EQ(out.status, Status::ok) << out.error;
      ASSERT_EQ(out.bytes, body);
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < wire.size(); ++i)
      bytes.push_back(std::string_view{wire}.substr(i, 1));
    Decoded one_by_one = decode_in_pieces(coding.header, bytes);
    EXPECT_EQ(one_by_one.status, Status::ok) << one_by_one.error;
    EXPECT_EQ(one_by_one.bytes, body);
  }
}

TEST(ContentDecoder, ReadsGzipMembersAndZstdFramesInARow) {
  // The two gzip members arrive as separate pieces, while the zstd frames below are joined in one
  // piece.
  Decoded gzip = decode_in_pieces("gzip", {gzipped("first, "), gzipped("second")});
  EXPECT_EQ(gzip.status, Status::ok) << gzip.error;
  EXPECT_EQ(gzip.bytes, "first, second");
  Decoded zstd = decode_in_pieces("zstd", {zstd_compressed("first, ") + zstd_compressed("second")});
  EXPECT_EQ(zstd.status, Status::ok) << zstd.error;
  EXPECT_EQ(zstd.bytes, "first, second");
}

TEST(ContentDecoder, StopsABombAtTheLimitInBoundedBlocks) {
  const std::string zeros(64 * 1024 * 1024, '\0');
  // 8,388,731 bytes, well below the 64 MiB that each body expands to.
  const std::size_t limit = 8 * 1024 * 1024 + 123;
  for (const Coding& coding : kCodings) {
    SCOPED_TRACE(coding.header);
    const std::string wire = coding.encode(zeros);
    // Proves the input is a real bomb: under 1 MiB on the wire for 64 MiB decoded.
    ASSERT_LT(wire.size(), 1024 * 1024u);
    Decoded out = decode_in_pieces(coding.header, {wire}, limit);
    EXPECT_EQ(out.status, Status::limit);
    EXPECT_LE(out.bytes.size(), limit);
    // With the check above, this pins the stopping point: output never passes the limit and falls
    // short of it by less than one block.
    EXPECT_GT(out.bytes.size(), limit - kDecodeBlock);
    EXPECT_LE(out.largest_block, kDecodeBlock);
  }
  // Exactly at the limit is still a body.
  Decoded exact = decode_in_pieces("zstd", {zstd_compressed(std::string(limit, 'a'))}, limit);
  EXPECT_EQ(exact.status, Status::ok) << exact.error;
  EXPECT_EQ(exact.bytes.size(), limit);
}

TEST(ContentDecoder, RefusesCorruptAndTruncatedBodiesNamingTheCoding) {
  const std::string body = sample_body();
  for (const Coding& coding : kCodings) {
    SCOPED_TRACE(coding.header);
    const std::string wire = coding.encode(body);
    const std::string last = ContentDecoder::make(coding.header, SIZE_MAX).value()->codings();
    // For "gzip, zstd" the text after the last space is "zstd". With a single coding rfind returns
    // npos, and npos + 1 wraps to 0, so the whole name is kept.
    const std::string named = last.substr(last.rfind(' ') + 1) + ": ";  // the one undone first
    // Starts at 1 because a body of no bytes counts as an empty answer, not a truncated one.
    for (std::size_t length = 1; length < wire.size(); ++length) {
      SCOPED_TRACE(length);
      Decoded cut = decode_in_pieces(coding.header, {std::string_view{wire}.substr(0, length)});
      ASSERT_EQ(cut.status, Status::failed);
      ASSERT_NE(cut.error.find(": "), std::string::npos) << cut.error;
    }
    // The loop accepts any error containing a colon and a space. This cut at half the length also
    // requires the message to begin with the outermost coding and to say "truncated".
    Decoded cut =
        decode_in_pieces(coding.header, {std::string_view{wire}.substr(0, wire.size() / 2)});
    EXPECT_EQ(cut.error.rfind(named, 0), 0u) << cut.error;
    EXPECT_NE(cut.error.find("truncated"), std::string::npos) << cut.error;
  }
  std::string corrupt = gzipped(body);
  corrupt[0] = 'x';
  EXPECT_EQ(decode_in_pieces("gzip", {corrupt}).error, "gzip: incorrect header check");
  corrupt = gzipped(body);
  // A gzip member ends with four CRC bytes and four length bytes, so the sixth byte from the end
  // lies inside the CRC. XOR with a nonzero value is certain to change it.
  corrupt[corrupt.size() - 6] ^= 0x55;  // the CRC
  EXPECT_EQ(decode_in_pieces("gzip", {corrupt}).error, "gzip: incorrect data check");
  corrupt = zstd_compressed(body);
  corrupt[1] ^= 0x55;  // the magic number
  EXPECT_EQ(decode_in_pieces("zstd", {corrupt}).error.rfind("zstd: ", 0), 0u);
  // Unlike gzip and zstd, where another member or frame may follow, a deflate body is one stream,
  // so extra bytes are an error.
  Decoded trailing = decode_in_pieces("deflate", {zlib_wrapped(body) + "junk"});
  EXPECT_EQ(trailing.status, Status::failed);
  EXPECT_EQ(trailing.error, "deflate: data after the end of the compressed stream");
  // Not gzip at all, as a server that labels plain JSON would send it.
  EXPECT_EQ(decode_in_pieces("gzip", {body}).status, Status::failed);
}

// A zstd frame whose header declares 58,040 bytes and whose one block holds none: libzstd
// refuses it whole but, fed it a byte at a time, ends the frame without a word.
TEST(ContentDecoder, RefusesAZstdFrameThatDecodesToOtherThanItsDeclaredSize) {
  // The explicit length is needed because the literal contains zero bytes, and a plain C string
  // would end at the first.
  const std::string frame{"\x28\xb5\x2f\xfd\x50\x02\xb8\xe1\x01\x00\x00", 11};
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < frame.size(); ++i)
    bytes.push_back(std::string_view{frame}.substr(i, 1));
  for (const std::vector<std::string_view>& pieces :
       {std::vector<std::string_view>{frame}, bytes}) {
    SCOPED_TRACE(pieces.size());
    const Decoded decoded = decode_in_pieces("zstd", pieces);
    EXPECT_EQ(decoded.status, Status::failed);
    EXPECT_EQ(decoded.error, "zstd: Data corruption detected");
  }
}

// Fed whole, libzstd decodes the format of its version 0.5 (magic 25 b5 2f fd); cut inside the
// magic, it refuses it. Only the RFC's frames and skippable frames are read, however cut.
TEST(ContentDecoder, ReadsOnlyTheStandardZstdFormatsWhereverTheMagicIsCut) {
  const std::string legacy{"\x25\xb5\x2f\xfd\x00\xff\xff\xff", 8};
  // The literal is split before "abc" because a, b and c are hex digits and would otherwise be
  // read as part of the last \x escape.
  const std::string skippable = std::string{
      "\x5a\x2a\x4d\x18\x03\x00\x00\x00"
      "abc",
      11};
  const std::string body = sample_body();
  const std::string framed = skippable + zstd_compressed(body);
  for (const std::string& wire : {legacy, framed}) {
    // Cuts 1 to 3 fall inside the four-byte magic, 4 right after it and 5 beyond it. Cut 0 stands
    // for the uncut body in one piece.
    for (std::size_t cut = 0; cut <= 5; ++cut) {
      SCOPED_TRACE(testing::Message() << wire.size() << " bytes cut at " << cut);
      const std::string_view all{wire};
      const Decoded decoded = cut == 0
                                  ? decode_in_pieces("zstd", {all})
                                  : decode_in_pieces("zstd", {all.substr(0, cut), all.substr(cut)});
      if (wire == legacy) {
        EXPECT_EQ(decoded.status, Status::failed);
        EXPECT_EQ(decoded.error, "zstd: Unknown frame descriptor");
        EXPECT_EQ(decoded.bytes, "");
      } else {
        EXPECT_EQ(decoded.status, Status::ok) << decoded.error;
        EXPECT_EQ(decoded.bytes, body);
      }
    }
  }
}

TEST(ContentDecoder, RefusesAFrameThatAsksForAWindowPast8MiB) {
  const std::string body(32 * 1024 * 1024, 'z');
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // Asks for a window of 2^27 bytes, 128 MiB. libzstd may shrink the window to suit the input, so
  // the body is 32 MiB to keep it above 8 MiB even then.
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 27);
  // Without a content size the frame cannot be written as a single segment, so its header must
  // state a window.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  std::string wire(ZSTD_compressBound(body.size()), '\0');
  const std::size_t n = ZSTD_compress2(context, wire.data(), wire.size(), body.data(), body.size());
  ZSTD_freeCCtx(context);
  ASSERT_FALSE(ZSTD_isError(n));
  wire.resize(n);
  Decoded out = decode_in_pieces("zstd", {wire});
  EXPECT_EQ(out.status, Status::failed);
  EXPECT_EQ(out.error.rfind("zstd: ", 0), 0u) << out.error;
}

TEST(ContentDecoder, ReadsTheHeaderAsAListOfCodings) {
  // Three outcomes are covered: a refusal, a null decoder when nothing needs undoing, and a
  // decoder whose codings() gives the cleaned-up list.
  struct Case {
    const char* header;
    bool decodes;       // a decoder is made
    const char* named;  // its codings, or the refusal
  };
  const Case cases[] = {
      {"", false, ""},
      {"identity", false, ""},
      {" , identity ,", false, ""},
      {"GZip", true, "gzip"},
      {"x-gzip", true, "x-gzip"},
      {"gzip,zstd", true, "gzip, zstd"},
      {"br", false,
       "The server answered with content-encoding \"br\", which this client does not decode"},
      {"gzip, br", false,
       "The server answered with content-encoding \"br\", which this client does not decode"},
      {"compress", false,
       "The server answered with content-encoding \"compress\", which this client does not "
       "decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto made = ContentDecoder::make(c.header, SIZE_MAX);
    // The expected text itself tells refusals from coding lists, so a new refusal row must start
    // with "The server".
    const bool refused = std::string_view{c.named}.starts_with("The server");
    ASSERT_EQ(!made, refused);
    if (refused) {
      EXPECT_EQ(std::move(made).error(), c.named);
      continue;
    }
    EXPECT_EQ(*made != nullptr, c.decodes);
    if (*made) EXPECT_EQ((*made)->codings(), c.named);
  }
  // A body of no bytes at all is an empty answer, whatever it is labelled.
  EXPECT_EQ(decode_in_pieces("gzip", {}).status, Status::ok);
  EXPECT_EQ(decode_in_pieces("zstd", {""}).bytes, "");
}

TEST(ContentDecoder, AStoppedSinkEndsTheDecoding) {
  auto decoder = ContentDecoder::make("gzip", SIZE_MAX).value();
  std::size_t blocks = 0;
  // Accepts the first block and refuses the second. The body holds ten blocks' worth, so more
  // output is still due when it stops.
  const ContentDecoder::Sink sink = [&](std::string_view) { return ++blocks < 2; };
  const std::string wire = gzipped(std::string(10 * kDecodeBlock, 'q'));
  EXPECT_EQ(decoder->feed(wire, sink), Status::stopped);
  EXPECT_EQ(blocks, 2u);
  // Stopping is final: a further feed returns stopped without calling the sink, which would have
  // raised the count to 3.
  EXPECT_EQ(decoder->feed(wire, sink), Status::stopped);
  EXPECT_EQ(blocks, 2u);
}

}  // namespace
}  // namespace zorvane::detail
