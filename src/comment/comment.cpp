// Comment text rules.
#include "comment/comment.h"

namespace comment {

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = '\x1a';

}  // namespace

std::string comment_from_file_bytes(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    if (c == kCtrlZ) break;
    if (c != kCr) text += c;
  }
  std::string out;
  out.reserve(2 * text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = std::min(kLinePiece, text.size() - pos);
    std::size_t lf = text.find(kLf, pos);
    if (lf != std::string::npos && lf - pos < len) len = lf - pos + 1;
    std::string_view piece = std::string_view(text).substr(pos, len);
    out += kCr;
    out += piece.substr(0, piece.find('\0'));
    pos += len;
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
