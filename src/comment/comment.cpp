// Comment text rules.
#include "comment/comment.h"

#include "text/utf8.h"

namespace comment {

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = '\x1a';

}  // namespace

std::string comment_from_file_bytes(std::string_view bytes) {
  std::string kept;
  kept.reserve(bytes.size());
  for (char c : bytes) {
    if (c == kCtrlZ) break;
    if (c != kCr) kept += c;
  }
  std::string out;
  out.reserve(2 * kept.size());
  // A piece never ends inside a UTF-8 sequence: the CR after it would leave
  // invalid UTF-8 in every reader's view of the comment. Neither the line
  // feed nor the zero byte can lie inside one.
  for (std::string_view rest = kept; !rest.empty();) {
    std::size_t len = text::utf8_prefix_size(rest, kLinePiece);
    std::size_t lf = rest.find(kLf);
    if (lf < len) len = lf + 1;
    std::string_view piece = rest.substr(0, len);
    out += kCr;
    out += piece.substr(0, piece.find('\0'));
    rest.remove_prefix(len);
  }
  return out;
}

void instr(std::string& str1, std::string_view str2, std::string_view new_text) {
  if (str2.empty() || new_text.size() != str2.size()) return;
  // Nothing before the last overwrite changed, so the next leftmost
  // occurrence cannot start earlier than str2.size() - 1 characters before
  // it: searching from there is the same as searching from the start.
  std::size_t from = 0;
  for (std::size_t at; (at = str1.find(str2, from)) != std::string::npos;) {
    str1.replace(at, str2.size(), new_text);
    if (new_text.find(str2) != std::string_view::npos) return;
    from = at >= str2.size() - 1 ? at - (str2.size() - 1) : 0;
  }
}

bool holds_end_signature(std::string_view text) {
  return text.find(std::string_view("PK\x05\x06", 4)) != std::string_view::npos;
}

std::string cl(std::size_t length) {
  return {static_cast<char>(length % 256), static_cast<char>((length / 256) % 256)};
}

}  // namespace comment
