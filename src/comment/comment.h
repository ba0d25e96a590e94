// The comment text: read from the comment file as text in line pieces, date
// placeholders overwritten, and its two length bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace comment {

// The largest comment file accepted, in bytes as it lies on disk. Every
// byte yields at most two comment characters, so the comment always fits
// the archive's 16-bit length field.
inline constexpr std::int64_t kMaxCommentFile = 2000;
inline constexpr std::size_t kLinePiece = 79;
inline constexpr std::string_view kPlaceholder = "ddd-dd-mmm-jjjj";

// The comment that the bytes of a comment file give: carriage returns
// dropped, the text ended by the first Ctrl-Z, cut into line pieces of at
// most kLinePiece characters (each ends after a line feed), every piece
// preceded by a carriage return and cut at its first zero byte. A whole
// UTF-8 sequence is one character and any other byte is one, so a piece
// never ends inside a sequence and ASCII text is cut every 79 bytes.
std::string comment_from_file_bytes(std::string_view bytes);

// Overwrites each leftmost occurrence of `str2` in `str1` with `new_text`,
// until none is left. `new_text` is as long as `str2` and must not contain
// it, or the text would never be free of it.
void instr(std::string& str1, std::string_view str2, std::string_view new_text);

// True when `text` holds the signature of a ZIP end record. Readers search an
// archive backwards for the last one and would take one in its comment for
// the archive's own: the archive would no longer open.
bool holds_end_signature(std::string_view text);

// The length bytes: low byte first.
std::string cl(std::size_t length);

}  // namespace comment
