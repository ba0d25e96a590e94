// Stepping through text by characters, where a character is one whole UTF-8
// sequence or, failing that, one byte.
#pragma once

#include <cstddef>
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

}  // namespace text
