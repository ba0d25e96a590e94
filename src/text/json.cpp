// JSON string escaping and base64.
#include "text/json.h"

#include <cstdint>

#include "text/utf8.h"

namespace text {

namespace {

// A byte of its own that is no UTF-8: the first byte of a sequence that is
// not well-formed, or a continuation byte standing alone.
bool starts_invalid(std::string_view bytes) {
  // Both tests are needed, since utf8_char_size also gives 1 for ASCII. `bytes` must not be empty:
  // its first byte is read.
  return static_cast<unsigned char>(bytes[0]) >= 0x80 && utf8_char_size(bytes) == 1;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += utf8_char_size(bytes.substr(at))) {
    if (starts_invalid(bytes.substr(at))) return false;
  }
  return true;
}

std::string json_string(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t at = 0; at < bytes.size();) {
    const std::string_view rest = bytes.substr(at);
    const std::size_t size = utf8_char_size(rest);
    const auto c = static_cast<unsigned char>(rest[0]);
    // Tested first, so the branches below see only ASCII or a whole sequence. `size` is 1 here, so
    // each faulty byte gets its own U+FFFD.
    if (starts_invalid(rest)) {
      out += "\xef\xbf\xbd";  // U+FFFD
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += rest.substr(0, size);
    }
    at += size;
  }
  out += '"';
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = bytes.size() - at < 3 ? bytes.size() - at : 3;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      // Bytes missing from the last group count as zero, so the shifts below are the same for
      // every group.
      group = group << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      // n bytes fill n + 1 digits and the rest is padding. "f" is 0x660000 as a group: its first
      // two digits are 25 and 32, so the result is "Zg==".
      out += i <= n ? kDigits[(group >> (18 - 6 * i)) & 0x3f] : '=';
    }
  }
  return out;
}

}  // namespace text
