// Stepping through text by characters, where a character is one whole UTF-8
// sequence or, failing that, one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The size in bytes of the character that starts `bytes` (0 when it is
// empty): a well-formed UTF-8 sequence, or 1 for a byte that starts none.
// Well-formed is strict: a lead byte and exactly its continuation bytes,
// no overlong form, no surrogate, nothing above U+10FFFF. Anything else
// counts a byte at a time, so a cut between such bytes splits nothing a
// reader would show as one character.
std::size_t utf8_char_size(std::string_view bytes);

// The size in bytes of the first `count` characters of `bytes`, or of all
// of it when it holds fewer. ASCII text gives min(count, bytes.size()).
std::size_t utf8_prefix_size(std::string_view bytes, std::size_t count);

// Whether the character that starts `bytes` (utf8_char_size of them) must
// not reach a terminal as it is: a control below 0x20 or DEL; a C1 control,
// U+0080 to U+009F or a byte 0x80 to 0x9F that starts no valid sequence
// (0x9B is CSI on an 8-bit terminal, as ESC [ is on any); or a
// bidirectional formatting character, U+202A to U+202E or U+2066 to U+2069,
// which reorders what is shown after it ("a\u202Epiz.exe" shows "aexe.zip").
bool drives_terminal(std::string_view bytes);

// `bytes` with each character drives_terminal() finds shown as one "?";
// every other byte as it is, invalid UTF-8 included.
std::string shown_text(std::string_view bytes);

}  // namespace text
