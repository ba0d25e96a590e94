// Reading the shared table of whole runs.
#include "testkit/run_cases.h"

#include <stdexcept>
#include <utility>

namespace testkit {

namespace {

// `quoted` decides how Reader::resolve reads the value: quoted text stands for itself, a bare word
// is looked up among the named texts. Keywords, text names and the values of `only` and `status`
// are taken from `text` directly.
struct Value {
  bool quoted = false;
  std::string text;  // the bytes of a quoted text, or a name
};

// Accepts either case and gives 0 to 15; any other character throws.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("bad \\x escape");
}

// Splits one logical line into its keyword and values.
std::vector<Value> split(std::string_view line) {
  std::vector<Value> values;
  std::size_t i = 0;
  // Each pass takes one value. Only a space separates values, so a tab would become part of a bare
  // word.
  while (true) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) return values;
    Value v;
    // A bare word runs to the next space; a quote or backslash inside it is an ordinary character.
    if (line[i] != '"') {
      std::size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      v.text = std::string(line.substr(i, end - i));
      values.push_back(std::move(v));
      i = end;
      continue;
    }
    v.quoted = true;
    // The first ++i steps over the opening quote, and the break leaves i on the closing one.
    for (++i;; ++i) {
      if (i >= line.size()) throw std::invalid_argument("unclosed quote");
      char c = line[i];
      if (c == '"') break;
      if (c != '\\') {
        v.text += c;
        continue;
      }
      if (++i >= line.size()) throw std::invalid_argument("escape at the end");
      switch (line[i]) {
        case 'n': v.text += '\n'; break;
        case 'r': v.text += '\r'; break;
        case '\\': v.text += '\\'; break;
        case '"': v.text += '"'; break;
        case 'x':
          // i is on the 'x', so both digits exist only if i + 2 is still inside the line.
          if (i + 2 >= line.size()) throw std::invalid_argument("short \\x escape");
          // \x4a gives 4 * 16 + 10 = 74, the letter J.
          v.text += static_cast<char>(hex_digit(line[i + 1]) * 16 + hex_digit(line[i + 2]));
          // The loop's own ++i then moves past the second digit.
          i += 2;
          break;
        default: throw std::invalid_argument("unknown escape");
      }
    }
    ++i;  // the closing quote
    // A repeat count must touch the closing quote: "ab"*3 gives ababab, and *0 gives an empty
    // text. When no number follows the star, std::stoi throws, and parse_run_cases reports that
    // with the line number.
    if (i < line.size() && line[i] == '*') {
      std::size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      const int times = std::stoi(std::string(line.substr(i + 1, end - i - 1)));
      std::string once = v.text;
      v.text.clear();
      for (int k = 0; k < times; ++k) v.text += once;
      i = end;
    }
    values.push_back(std::move(v));
  }
}

// Builds the groups one logical line at a time. Lines act on the latest group and the latest case
// in it, so their order in the table matters: a text before its first use, a group before its
// files and cases, a case before its args, env, out and status.
class Reader {
  std::map<std::string, std::string> texts_;
  std::vector<RunGroup> groups_;

  // The name is looked up when the line is read, so defining a text again changes only the lines
  // after it.
  std::string resolve(const Value& v) const {
    if (v.quoted) return v.text;
    auto it = texts_.find(v.text);
    if (it == texts_.end()) throw std::invalid_argument("no text named " + v.text);
    return it->second;
  }
  // Starting past the last value gives an empty string, which is how a `file` line with a name
  // alone makes an empty file.
  std::string join(const std::vector<Value>& values, std::size_t from) const {
    std::string joined;
    for (std::size_t k = from; k < values.size(); ++k) joined += resolve(values[k]);
    return joined;
  }
  // The reference points into a vector and is good only until the next push_back on it, so callers
  // use it at once and don't keep it.
  RunGroup& group() {
    if (groups_.empty()) throw std::invalid_argument("no group yet");
    return groups_.back();
  }
  RunCase& current_case() {
    if (group().cases.empty()) throw std::invalid_argument("no case yet");
    return group().cases.back();
  }

 public:
  void line(std::string_view text) {
    const std::vector<Value> v = split(text);
    if (v.empty()) return;
    const std::string& key = v[0].text;
    // The count includes the keyword: want(2) asks for at least one value after it.
    auto want = [&](std::size_t n) {
      if (v.size() < n) throw std::invalid_argument(key + ": too few values");
    };
    if (key == "text") {
      want(2);
      texts_[v[1].text] = join(v, 2);
    } else if (key == "group") {
      want(2);
      groups_.push_back({resolve(v[1]), "", {}, {}});
    } else if (key == "dir" || key == "zip") {
      want(2);
      group().files.push_back(
          {key == "dir" ? FixtureFile::Kind::kDir : FixtureFile::Kind::kZip, join(v, 1), ""});
    } else if (key == "file") {
      want(2);
      group().files.push_back({FixtureFile::Kind::kFile, resolve(v[1]), join(v, 2)});
    } else if (key == "case") {
      want(2);
      group().cases.push_back({});
      current_case().title = resolve(v[1]);
    } else if (key == "only") {
      // Before the first case of a group this restricts the whole group; after it, the latest case
      // alone.
      want(2);
      (group().cases.empty() ? group().only : current_case().only) = v[1].text;
    } else if (key == "args") {
      // Arguments are appended, so several `args` lines add up, whereas a second `out` line
      // replaces the first.
      for (std::size_t k = 1; k < v.size(); ++k) current_case().args.push_back(resolve(v[k]));
    } else if (key == "env") {
      want(3);
      current_case().env[resolve(v[1])] = resolve(v[2]);
    } else if (key == "out") {
      current_case().out = join(v, 1);
    } else if (key == "status") {
      want(2);
      current_case().status = std::stoi(v[1].text);
    } else {
      throw std::invalid_argument("unknown keyword " + key);
    }
  }
  // Callable only on an rvalue, because it empties the reader.
  std::vector<RunGroup> groups() && { return std::move(groups_); }
};

}  // namespace

// Joins physical lines into logical ones and hands each to the Reader once the next one starts,
// since only then is it known to be complete.
std::vector<RunGroup> parse_run_cases(std::string_view table) {
  Reader reader;
  std::string logical;
  int number = 0, logical_number = 0;
  // Reports the number of the line where the logical line began, not of the continuation being
  // read. The first call comes before anything was gathered; the Reader ignores an empty line.
  auto flush = [&] {
    try {
      reader.line(logical);
    } catch (const std::exception& e) {
      throw std::invalid_argument("run cases, line " + std::to_string(logical_number) + ": " +
                                  e.what());
    }
    logical.clear();
  };
  while (!table.empty()) {
    std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Skipped before the flush, so a comment between continuation lines does not end the logical
    // line.
    if (!line.empty() && line[0] == '#') continue;
    if (!line.empty() && line[0] == ' ') {
      // The leading spaces are kept: they separate the values of the two lines, and inside a quote
      // still open they become part of the text.
      logical += line;
      continue;
    }
    flush();
    logical = std::string(line);
    logical_number = number;
  }
  // No further line follows to push out the last one.
  flush();
  std::vector<RunGroup> groups = std::move(reader).groups();
  for (const RunGroup& g : groups) {
    for (const RunCase& c : g.cases) {
      // RunCase starts with status -1, so a negative value means that the case never got a usable
      // `status` line.
      if (c.status < 0) throw std::invalid_argument("run cases: no status for " + c.title);
    }
  }
  return groups;
}

}  // namespace testkit
