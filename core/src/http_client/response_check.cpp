// Status check and the text helpers it needs.
#include <cstdio>

#include "limits.hpp"
#include "zorvane/http_client.hpp"

namespace zorvane {

namespace {

// Gives the phrase for a known status code and null for any other, 306 or 599 for example, so a
// caller must test the result before using it as a string.
const char* reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

}  // namespace

// A code without a phrase still gives readable text: 404 becomes "404 Not Found", 599 becomes "599
// <unknown status code>".
std::string status_text(std::uint16_t status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

// Copies valid UTF-8 through unchanged and puts U+FFFD in place of what is malformed, so the
// result is always valid UTF-8. The output can outgrow the reserved size, since one bad byte may
// turn into three.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Longest valid prefix rule: an invalid sequence is replaced once per maximal bad prefix.
    std::size_t len = 0;
    // Bounds for the second byte only; later bytes may be anything from 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, so they keep len 0, as do stray continuation
    // bytes and anything above 0xF4.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // A lower second byte would be an overlong form of a code point below U+0800.
      if (c == 0xE0) lo = 0xA0;
      // A higher second byte would encode a surrogate, U+D800 to U+DFFF.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // Below 0x90 the form is overlong; after 0xF4, above 0x8F, it passes U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    // Input that ends inside a character stops the loop with j < len, so it counts as malformed.
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = p[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // On a bad sequence j counts only the bytes that fitted, and the one that broke it is read
    // again as a lead: E2 82 41 gives one U+FFFD, then "A".
    i += j;
  }
  return out;
}

// A 2xx answer passes through untouched, even with body_error set; any other status becomes an
// HTTP error quoting the body.
Result<HttpResponse> ensure_successful_response(HttpResponse response) {
  if (detail::is_successful(response.status)) return response;
  // append_body may cut an error body in the middle of a character; the lossy conversion keeps the
  // message valid text.
  std::string body = response.body_error ? std::string{"Unknown error"} : utf8_lossy(response.body);
  return ClientError::http(response.status, "API request failed with status " +
                                                status_text(response.status) + ": " + body);
}

}  // namespace zorvane
