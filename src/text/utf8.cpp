// UTF-8 character stepping.
#include "text/utf8.h"

namespace text {

std::size_t utf8_char_size(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // The range of the second byte is narrower after some lead bytes: that is
  // where overlong forms, surrogates and code points past U+10FFFF start.
  std::size_t size = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    size = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    size = 3;
    if (lead == 0xe0) low = 0xa0;   // below U+0800: overlong
    if (lead == 0xed) high = 0x9f;  // U+D800 to U+DFFF: surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    size = 4;
    if (lead == 0xf0) low = 0x90;   // below U+10000: overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 1;  // a continuation byte, C0, C1 (always overlong), F5 to FF
  }
  if (bytes.size() < size || byte(1) < low || byte(1) > high) return 1;
  for (std::size_t i = 2; i < size; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 1;
  }
  return size;
}

std::size_t utf8_prefix_size(std::string_view bytes, std::size_t count) {
  std::size_t at = 0;
  for (; count > 0 && at < bytes.size(); --count) at += utf8_char_size(bytes.substr(at));
  return at;
}

bool drives_terminal(std::string_view bytes) {
  const std::size_t size = utf8_char_size(bytes);
  if (size == 0) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (size == 1) return byte(0) < 0x20 || byte(0) == 0x7f || (byte(0) >= 0x80 && byte(0) <= 0x9f);
  if (size == 2) return byte(0) == 0xc2 && byte(1) <= 0x9f;
  if (size == 3 && byte(0) == 0xe2) {
    return (byte(1) == 0x80 && byte(2) >= 0xaa && byte(2) <= 0xae) ||
           (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9);
  }
  return false;
}

std::string shown_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t size = utf8_char_size(bytes);
    if (drives_terminal(bytes)) {
      out += '?';
    } else {
      out.append(bytes.substr(0, size));
    }
    bytes.remove_prefix(size);
  }
  return out;
}

}  // namespace text
