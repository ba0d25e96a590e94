// JSON strings from bytes: any bytes, so that a name or a comment that is
// not UTF-8 is still given exactly (as base64 beside its text).
#pragma once

#include <string>
#include <string_view>

namespace text {

// Whether `bytes` are well-formed UTF-8 throughout (utf8_char_size's rule).
bool valid_utf8(std::string_view bytes);

// `bytes` as a quoted JSON string: each byte that starts no UTF-8 sequence
// becomes U+FFFD; '"', '\' and every byte below 0x20 or 0x7F are escaped,
// so the text neither ends a JSON line nor drives a terminal.
std::string json_string(std::string_view bytes);

// Standard base64 (RFC 4648), with "=" padding.
std::string base64(std::string_view bytes);

}  // namespace text
