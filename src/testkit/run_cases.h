// The table of whole runs that the unit and the end-to-end tests share
// (tests/run_cases.txt, built into the test binary), and its reader.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct RunCase {
  std::string title;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string only;  // "posix", "windows", or "" for both
  std::string out;
  int status = -1;
};

struct FixtureFile {
  enum class Kind { kDir, kZip, kFile } kind;
  std::string name;
  std::string bytes;  // kFile only
};

// A directory and the runs made in it, one after another.
struct RunGroup {
  std::string title;
  std::string only;
  std::vector<FixtureFile> files;
  std::vector<RunCase> cases;
};

// Throws std::invalid_argument, naming the line, on anything it cannot read.
std::vector<RunGroup> parse_run_cases(std::string_view table);

// The text of tests/run_cases.txt.
extern const std::string_view kRunCases;

}  // namespace testkit
