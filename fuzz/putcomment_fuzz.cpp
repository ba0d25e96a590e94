// Arbitrary file contents and comments through the end record locator and
// the comment writer, on a real file, with the invariants checked after
// every input against a plain reference written from the record rule.
//
// Input: byte 0 bit 0 selects remove mode; bytes 1 and 2 give the comment
// length n (at most 4000); the next n bytes are the comment; the rest is the
// file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "archive/findend.h"
#include "archive/putcomment.h"
#include "platform/system.h"
#include "testkit/temp_dir.h"

namespace {

// Every record that owns the end of the file, lowest first.
std::vector<std::size_t> counting_records(const std::string& f) {
  std::vector<std::size_t> found;
  for (std::size_t p = 0; p + 22 <= f.size(); ++p) {
    if (f.compare(p, 4, std::string("PK\x05\x06", 4)) != 0) continue;
    std::size_t len = static_cast<unsigned char>(f[p + 20]) |
                      static_cast<std::size_t>(static_cast<unsigned char>(f[p + 21])) << 8;
    if (p + 22 + len == f.size()) found.push_back(p);
  }
  return found;
}

bool second_archive_after(const std::string& f, std::size_t p) {
  std::size_t cd = f.find(std::string("PK\x01\x02", 4), p + 20);
  return cd != std::string::npos && f.find(std::string("PK\x05\x06", 4), cd + 4) != std::string::npos;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

const std::string& scratch_path() {
  static testkit::TempDir* dir = new testkit::TempDir();  // lives for the whole fuzzing run
  static const std::string path = (dir->path() / "a.zip").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool remove = data[0] & 1;
  std::size_t n = (data[1] | static_cast<std::size_t>(data[2]) << 8) % 4001;
  n = std::min(n, size - 3);
  const std::string comment(reinterpret_cast<const char*>(data + 3), n);
  const std::string file(reinterpret_cast<const char*>(data + 3 + n), size - 3 - n);
  const std::string field = remove ? std::string(2, '\0')
                                   : std::string{static_cast<char>(n % 256), static_cast<char>(n / 256)} + comment;

  const std::string& path = scratch_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  platform::NativeSystem sys;
  archive::Result result = archive::putcomment(sys, {path, false, field});
  const std::string after = testkit::read_file(path);

  std::vector<std::size_t> counting = counting_records(file);
  bool can_locate = !counting.empty() && !second_archive_after(file, counting.front());

  if (result.outcome == archive::Outcome::kNotLocated) {
    if (after != file) fail("a file that was not located changed");
    if (can_locate) fail("a record that owns the end of the file was not located");
    return 0;
  }
  if (result.outcome != archive::Outcome::kUpdated) fail("an update failed on a healthy file");
  if (!can_locate) fail("located a record that does not count");
  // The writer must have picked one of the counting records: find which one
  // by the length of the result.
  if (after.size() < field.size() + 20) fail("file too short after the update");
  std::size_t position = after.size() - field.size();
  std::size_t record = position - 20;
  bool chosen_counts = false;
  for (std::size_t p : counting) chosen_counts |= p == record;
  if (!chosen_counts) fail("the record written is not one that counted");
  // Order of preference: the quick test, then the highest 1024-byte window
  // counted from the end, then the lowest record in it.
  std::size_t want = counting.front();
  if (counting.back() + 22 == file.size()) {
    want = counting.back();
  } else {
    for (std::size_t p : counting) {
      if ((file.size() - 1 - p) / 1024 < (file.size() - 1 - want) / 1024) want = p;
    }
  }
  if (record != want) fail("the record taken is not the first in scan order");
  if (after.compare(0, position, file, 0, position) != 0) fail("a byte before the comment field changed");
  if (after.compare(position, std::string::npos, field) != 0) fail("the new field is not at the end");
  return 0;
}
