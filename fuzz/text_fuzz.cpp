// Any bytes, as a comment file, an archive mask, a name, a command line, a
// text for JSON and a comment to list, through the text rules, with
// properties checked that need no second implementation of them. Where a
// rule counts UTF-8 characters, the C library's decoder is the reference
// for what a character is.
//
// Input: the whole input is the text of every rule. Byte 0 also gives the
// length k (1 to 4) of a pattern for instr: bytes 1 to k are the pattern,
// the next k its replacement, the rest the text it is put into; bytes 1 to
// 4 are the calendar fields of a date stamp.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "comment/comment.h"
#include "comment/datum.h"
#include "text/json.h"
#include "text/utf8.h"
#include "welpo/cmdline.h"
#include "welpo/filemask.h"
#include "report/listing.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The size of the character at the start of `s` as the C library decodes
// UTF-8: a sequence it accepts and that stays within U+10FFFF (it accepts
// the old five- and six-byte forms too), or one byte.
std::size_t libc_char_size(std::string_view s) {
  std::mbstate_t state{};
  wchar_t wide = 0;
  std::size_t got = std::mbrtowc(&wide, s.data(), s.size(), &state);
  if (got == 0 || got > 4) return 1;  // a zero byte, an error, a sequence cut short
  return static_cast<std::uint32_t>(wide) <= 0x10ffff ? got : 1;
}

// Where the characters of `s` start, and its end: stepping from a
// character's start, as every cut does.
std::vector<bool> boundaries(std::string_view s) {
  std::vector<bool> at(s.size() + 1, false);
  for (std::size_t i = 0; i < s.size(); i += libc_char_size(s.substr(i))) at[i] = true;
  at[s.size()] = true;
  return at;
}

std::size_t characters(const std::vector<bool>& at, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += at[i];
  return n;
}

// The bytes of the first `count` characters of `s`.
std::size_t libc_prefix(std::string_view s, std::size_t count) {
  std::size_t at = 0;
  for (; count > 0 && at < s.size(); --count) at += libc_char_size(s.substr(at));
  return at;
}

void check_utf8_steps(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    check(text::utf8_char_size(s.substr(i)) == libc_char_size(s.substr(i)),
          "a character's size differs from the C library's decoder");
  }
}

// The comment's pieces: what follows each CR. The text holds no CR of its
// own, since the rule drops them.
std::vector<std::string_view> pieces_of(std::string_view comment) {
  std::vector<std::string_view> pieces;
  if (comment.empty()) return pieces;
  check(comment[0] == '\r', "the comment does not start with a CR");
  for (std::size_t at = 1;;) {
    std::size_t cr = comment.find('\r', at);
    pieces.push_back(comment.substr(at, cr == std::string_view::npos ? cr : cr - at));
    if (cr == std::string_view::npos) return pieces;
    at = cr + 1;
  }
}

void check_comment(std::string_view file) {
  // The text the pieces are cut from: up to the first Ctrl-Z, CRs dropped.
  std::string kept;
  for (char c : file.substr(0, file.find('\x1a'))) {
    if (c != '\r') kept += c;
  }
  // The same file with its zero bytes made blanks: no piece is cut short,
  // and where the pieces end does not change (neither byte ends a line or
  // lies inside a UTF-8 sequence).
  std::string blanked(file), kept_blanked(kept);
  for (char& c : blanked) c = c == '\0' ? ' ' : c;
  for (char& c : kept_blanked) c = c == '\0' ? ' ' : c;

  const std::string whole = comment::comment_from_file_bytes(blanked);
  const std::vector<std::string_view> pieces = pieces_of(whole);
  const std::vector<bool> at = boundaries(kept_blanked);
  const bool ascii = is_ascii(kept);
  std::size_t start = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    check(!piece.empty(), "an empty line piece");
    check(kept_blanked.compare(start, piece.size(), piece) == 0, "the pieces are not the text");
    const std::size_t end = start + piece.size();
    check(at[end], "a line piece ends inside a UTF-8 sequence");
    const std::size_t count = characters(at, start, end);
    check(count <= comment::kLinePiece, "a line piece of more than 79 characters");
    std::size_t lf = piece.find('\n');
    check(lf == std::string_view::npos || lf + 1 == piece.size(), "a line feed inside a piece");
    if (i + 1 < pieces.size() && piece.back() != '\n') {
      check(count == comment::kLinePiece, "a piece ended early");
    }
    if (ascii) {
      std::string_view rest = std::string_view(kept_blanked).substr(start);
      std::size_t line = std::min(rest.find('\n'), rest.size() - 1) + 1;
      std::size_t want = std::min(comment::kLinePiece, line);
      check(piece.size() == want, "ASCII not cut in pieces of min(79, up to LF) bytes");
    }
    start = end;
  }
  check(start == kept.size(), "the pieces are not the whole text");

  // With its zero bytes, each piece is the same piece cut at its first one.
  const std::string comment = comment::comment_from_file_bytes(file);
  const std::vector<std::string_view> cut = pieces_of(comment);
  check(cut.size() == pieces.size(), "a zero byte changed the number of pieces");
  start = 0;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    std::string_view piece = std::string_view(kept).substr(start, pieces[i].size());
    check(cut[i] == piece.substr(0, piece.find('\0')), "a piece not cut at its first zero byte");
    start += pieces[i].size();
  }
  // Room: one CR per piece and a piece is never empty, so at most two
  // characters per byte: 4000 from a file within the limit, which fits the
  // 16-bit length field.
  check(comment.size() <= 2 * kept.size(), "more than two comment characters per byte");
  if (file.size() <= static_cast<std::size_t>(comment::kMaxCommentFile)) {
    check(comment.size() <= 4000, "a comment file within the limit gives more than 4000");
  }

  // The date stamp goes in wherever the placeholder is, the pieces stay.
  std::tm local{};
  if (file.size() >= 5) {
    local.tm_wday = static_cast<signed char>(file[1]) * 7;
    local.tm_mday = static_cast<signed char>(file[2]) * 3;
    local.tm_mon = static_cast<signed char>(file[3]) * 5;
    local.tm_year = static_cast<signed char>(file[4]) * 90;
  }
  const std::string stamp = comment::datum(local);
  check(stamp.size() == comment::kDatumLength, "a date stamp not 15 characters long");
  check(stamp.find(comment::kPlaceholder) == std::string::npos, "a date stamp holds the placeholder");
  std::string stamped = comment;
  comment::instr(stamped, comment::kPlaceholder, stamp);
  check(stamped.size() == comment.size(), "instr changed the comment's length");
  check(stamped.find(comment::kPlaceholder) == std::string::npos, "a placeholder left in the comment");
  for (std::size_t i = 0; i < comment.size(); ++i) {
    check((comment[i] == '\r') == (stamped[i] == '\r'), "instr moved a piece's CR");
  }
}

void check_instr(std::string_view input) {
  if (input.empty()) return;
  const std::size_t k = 1 + static_cast<unsigned char>(input[0]) % 4;
  if (input.size() < 1 + 2 * k) return;
  const std::string_view str2 = input.substr(1, k), new_text = input.substr(1 + k, k);
  const std::string before(input.substr(1 + 2 * k));
  std::string after = before;
  comment::instr(after, str2, new_text);
  check(after.size() == before.size(), "instr changed the text's length");
  std::size_t first = before.find(str2);
  if (first == std::string::npos) {
    check(after == before, "instr changed a text without the pattern");
  } else if (new_text.find(str2) != std::string_view::npos) {
    // It could never be free of it: only the leftmost is overwritten.
    check(after == std::string(before).replace(first, k, new_text), "instr did not stop");
  } else {
    check(after.find(str2) == std::string::npos, "instr left an occurrence");
  }
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

void check_mask(std::string_view mask) {
  using welpo::Cuts;
  const welpo::MaskParts shown = welpo::fnsplit(mask), whole = welpo::fnsplit(mask, Cuts::kNone);
  check(shown.drive == whole.drive && shown.dir == whole.dir, "the cuts changed drive or dir");
  check(whole.file.compare(0, shown.file.size(), shown.file) == 0, "the shown name is no prefix");
  check(whole.ext.compare(0, shown.ext.size(), shown.ext) == 0, "the shown extension is no prefix");
  check(shown.file.size() == libc_prefix(whole.file, welpo::kMaxFile),
        "the name not cut after its 8th character");
  check(shown.ext.size() == libc_prefix(whole.ext, welpo::kMaxExt),
        "the extension not cut after its 4th character");
  if (is_ascii(mask)) {
    check(shown.file == whole.file.substr(0, welpo::kMaxFile) &&
              shown.ext == whole.ext.substr(0, welpo::kMaxExt),
          "an ASCII name or extension not cut by bytes");
  }
  check(whole.ext.empty() || whole.ext[0] == '.', "an extension without its dot");
  // Splitting loses nothing but the leading blanks; merging adds a
  // separator only after a directory that lacks one ("." or "..").
  std::size_t skip = mask.find_first_not_of(' ');
  std::string_view typed = skip == std::string_view::npos ? std::string_view{} : mask.substr(skip);
  check(whole.drive + whole.dir + whole.file + whole.ext == typed, "splitting lost or added a byte");
  const bool separated = whole.dir.empty() || is_separator(whole.dir.back());
  check(welpo::fnmerge(whole) == whole.drive + whole.dir + (separated ? "" : "\\") + whole.file + whole.ext,
        "merging is not the parts joined");
  const welpo::MaskParts normal = welpo::normalise(mask);
  check(normal.ext == ".ZIP", "the normalised extension is not .ZIP");
  check(normal.file == (shown.file.empty() ? "*" : shown.file), "the normalised name");
}

// Whether the character at the start of `s`, libc_char_size(s) bytes, must
// reach a terminal as "?", decided on the C library's decoding: a control
// byte, a C1 control (as a sequence or a byte that starts none), or a
// character that reorders the text shown after it.
bool libc_drives_terminal(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (libc_char_size(s) == 1) return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
  std::mbstate_t state{};
  wchar_t wide = 0;
  std::mbrtowc(&wide, s.data(), s.size(), &state);
  const auto u = static_cast<std::uint32_t>(wide);
  return (u >= 0x80 && u <= 0x9f) || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
}

// `s` as a terminal may be given it, by the reference decoder.
std::string libc_shown(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t size = libc_char_size(s.substr(i));
    if (libc_drives_terminal(s.substr(i))) {
      out += '?';
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

void check_shown_name(std::string_view name) {
  check(welpo::shown_name(name) == libc_shown(name), "shown_name changed the wrong bytes");
}

bool has_blank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

// Written back as a user would quote them, non-empty words split the same.
// A word with a blank that ends in a backslash has no such form: its
// closing quote would be a quote character.
void check_written_back(const std::vector<std::string>& words) {
  std::vector<std::string> quotable;
  std::string written;
  for (const std::string& word : words) {
    const bool quoted = has_blank(word);
    if (quoted && word.back() == '\\') continue;
    quotable.push_back(word);
    if (!written.empty()) written += ' ';
    if (quoted) written += '"';
    for (char c : word) {
      if (c == '"') written += '\\';
      written += c;
    }
    if (quoted) written += '"';
  }
  check(welpo::split_command_line(written) == quotable, "quoted words split differently");
}

void check_command_line(std::string_view line) {
  const std::vector<std::string> words = welpo::split_command_line(line);
  const bool quotes = line.find('"') != std::string_view::npos;
  std::string joined;
  for (const std::string& word : words) {
    check(!word.empty(), "an empty word");
    check(quotes || !has_blank(word), "a blank in a word outside quotes");
    joined += word;
  }
  check(joined.size() <= line.size(), "the words are longer than the line");
  if (!quotes) {
    std::string unblanked;
    for (char c : line) {
      if (c != ' ' && c != '\t') unblanked += c;
    }
    check(joined == unblanked, "words without quotes are not the line less its blanks");
  }
  check_written_back(words);
  // Words of any bytes, one a line of the input, split the same too.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= line.size();) {
    std::size_t lf = std::min(line.find('\n', at), line.size());
    if (lf > at) lines.emplace_back(line.substr(at, lf - at));
    at = lf + 1;
  }
  check_written_back(lines);
}

// A JSON string read back by the few escapes json_string writes; a reader
// of full JSON accepts what this accepts.
std::string json_read_back(std::string_view quoted) {
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "a JSON text unquoted");
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    const char c = quoted[i];
    check(c != '"', "a quote inside a JSON text unescaped");
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = quoted[++i];
    if (e == 'u') {
      check(quoted.compare(i + 1, 2, "00") == 0, "a \\u escape of more than a byte");
      out += static_cast<char>(std::strtol(std::string(quoted.substr(i + 3, 2)).c_str(), nullptr, 16));
      i += 4;
    } else {
      check(e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't', "an unknown escape");
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
  }
  return out;
}

void check_json(std::string_view bytes) {
  const std::string quoted = text::json_string(bytes);
  for (char c : quoted) {
    const auto u = static_cast<unsigned char>(c);
    check(u >= 0x20 && u != 0x7f, "a control byte in a JSON text");
  }
  check(text::valid_utf8(quoted), "a JSON text that is no UTF-8");
  const std::string back = json_read_back(quoted);
  if (text::valid_utf8(bytes)) check(back == bytes, "a UTF-8 text not given exactly");
  // Each byte that is no UTF-8 is one U+FFFD; every other byte stays.
  std::string replaced;
  for (std::size_t i = 0; i < bytes.size(); i += libc_char_size(bytes.substr(i))) {
    const std::size_t n = libc_char_size(bytes.substr(i));
    const bool invalid = n == 1 && static_cast<unsigned char>(bytes[i]) >= 0x80;
    replaced += invalid ? std::string("\xef\xbf\xbd") : std::string(bytes.substr(i, n));
  }
  check(back == replaced, "the text is not the bytes with U+FFFD for each invalid one");

  const std::string b64 = text::base64(bytes);
  check(b64.size() == (bytes.size() + 2) / 3 * 4, "base64 of the wrong length");
  std::string decoded;
  std::uint32_t group = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(digits, c);
    check(at != nullptr && c != '\0', "a byte that is no base64 digit");
    group = group << 6 | static_cast<std::uint32_t>(at - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded += static_cast<char>((group >> bits) & 0xff);
    }
  }
  check(decoded == bytes, "base64 does not give the bytes back");
}

void check_listing(std::string_view comment) {
  const std::string lines = report::listing_lines(comment);
  check(!lines.empty() && lines.back() == '\n', "a listing not ended by a line feed");
  std::size_t shown = 0;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t lf = lines.find('\n', at);
    check(lines.compare(at, 2, "  ") == 0, "a listing line not behind two blanks");
    for (std::size_t i = at + 2; i < lf; ++i) {
      const auto u = static_cast<unsigned char>(lines[i]);
      check(u >= 0x20 && u != 0x7f, "a control byte in a listing line");
    }
    shown += lf - at - 2;
    at = lf + 1;
  }
  // Only line ends are dropped: every other character is shown, as "?" or
  // itself. A line end can split what would be one character whole, so the
  // reference counts each line's text apart.
  std::size_t kept = 0;
  for (std::size_t at = 0; at <= comment.size();) {
    std::size_t end = comment.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = comment.size();
    kept += libc_shown(comment.substr(at, end - at)).size();
    at = end + 1;
  }
  if (!comment.empty()) check(shown == kept, "a listing lost or added a character");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) fail("no C.UTF-8 locale for the reference decoder");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_utf8_steps(input);
  check_comment(input);
  check_json(input);
  check_listing(input);
  check_instr(input);
  check_mask(input);
  check_shown_name(input);
  check_command_line(input);
  return 0;
}
