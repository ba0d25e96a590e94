// The listing's lines of one comment.
#include "report/listing.h"

#include "text/utf8.h"

namespace report {

std::string listing_lines(std::string_view comment) {
  if (comment.empty()) return "  (no comment)\n";
  std::string out;
  std::string line;
  bool at_line_start = true;  // nothing yet since the comment or a line began
  bool any_line = false;
  auto end_line = [&] {
    out += "  " + line + "\n";
    line.clear();
    at_line_start = true;
    any_line = true;
  };
  for (std::size_t i = 0; i < comment.size(); ++i) {
    const auto c = static_cast<unsigned char>(comment[i]);
    const std::size_t size = text::utf8_char_size(comment.substr(i));
    if (c == '\r' && at_line_start) {
      at_line_start = false;  // the piece's own CR; the next one ends a line
      continue;
    }
    if (c == '\r') {
      if (i + 1 < comment.size() && comment[i + 1] == '\n') ++i;
      end_line();
    } else if (c == '\n') {
      end_line();
    } else {
      // A comment is outside input: it must not drive the terminal either.
      if (text::drives_terminal(comment.substr(i))) {
        line += '?';
      } else {
        line.append(comment.substr(i, size));
      }
      i += size - 1;
      at_line_start = false;
    }
  }
  // The last line needs no line end; a comment of a lone CR still shows as a line.
  if (!line.empty() || !any_line) end_line();
  return out;
}

}  // namespace report
