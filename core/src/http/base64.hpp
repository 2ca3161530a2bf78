// The pieces of base64 decoding the embeddings readers share: whole groups of four characters
// (standard alphabet, no padding) to three bytes each, the last group of two or three, and back.
// Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace zorvane {

// Decodes `chars` characters' whole groups of four into `out` (3 bytes a group, nothing written
// past them) until the first group holding a character outside the alphabet; returns the
// characters decoded, a multiple of four.
std::size_t decode_base64_groups(const char* text, std::size_t chars, unsigned char* out) noexcept;
// The last group, of 2 or 3 characters (1 or 2 bytes into `out`); the bytes written, or 0 at a
// character outside the alphabet or a count not 2 or 3.
std::size_t decode_base64_tail(const char* text, std::size_t chars, unsigned char* out) noexcept;
// Appends the characters of `n` bytes' whole groups of three.
void encode_base64_groups(const unsigned char* bytes, std::size_t n, std::string& out);
// Decoded bytes as the machine's floats: swapped on a big-endian one.
void little_endian_floats(unsigned char* bytes, std::size_t n) noexcept;

}  // namespace zorvane
