// The Windows layer on what only Windows file systems and consoles have:
// drive letters, attributes, 8.3 aliases, sharing modes, mandatory locks,
// long paths and console control events.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "archive/putcomment.h"
#include "archive/lock.h"
#include "welpo/search.h"
#include "platform/system.h"
#include "platform/windows_native.h"
#include "testkit/printers.h"
#include "testkit/temp_dir.h"
#include "testkit/zip_bytes.h"

namespace platform {
namespace {

using welpo::Ffblk;
using welpo::findfirst;

// A file made by its wide name, so that non-ASCII names and attributes are
// exactly what the test says.
void make_file(const std::string& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL,
               std::string_view bytes = "x") {
  HANDLE h = ::CreateFileW(to_wide("\\\\?\\" + path).c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, attributes, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD done = 0;
  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  ::CloseHandle(h);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_other(const std::string& path, DWORD access, DWORD share) {
  return ::CreateFileW(to_wide(path).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(WindowsSearch, MatchesLongNamesOfNormalFilesOnly) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  for (const char* name : {"a.zip", "B.ZIP", "long-name-of-an-archive.zip", "d.zipx",
                           "\xc3\xbc" "mlaut.zip", "note.txt"}) {
    make_file(dir + "\\" + name);
  }
  make_file(dir + "\\hidden.zip", FILE_ATTRIBUTE_HIDDEN);
  make_file(dir + "\\system.zip", FILE_ATTRIBUTE_SYSTEM);
  make_file(dir + "\\readonly.zip", FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(::CreateDirectoryW(to_wide(dir + "\\dir.zip").c_str(), nullptr));

  NativeSystem sys;
  Ffblk ff;
  std::vector<std::string> seen;
  ASSERT_EQ(findfirst(sys, dir, {"*.ZIP"}, ff), 0);
  for (std::size_t i = 0; i < ff.size(); ++i) seen.emplace_back(ff.name(i));
  // d.zipx has an 8.3 alias ending in .ZIP; the long name is what counts.
  EXPECT_EQ(seen, (std::vector<std::string>{"B.ZIP", "a.zip", "long-name-of-an-archive.zip",
                                            "readonly.zip", "\xc3\xbc" "mlaut.zip"}));

  struct Case {
    const char* name;
    FileKind want;
  };
  const Case kinds[] = {{"a.zip", FileKind::kRegular},    {"readonly.zip", FileKind::kRegular},
                        {"hidden.zip", FileKind::kOther}, {"system.zip", FileKind::kOther},
                        {"dir.zip", FileKind::kDirectory}, {"missing.zip", FileKind::kMissing}};
  for (const Case& c : kinds) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys.file_kind(sys.join(dir, c.name)), c.want);
  }
  EXPECT_EQ(sys.file_kind("NUL"), FileKind::kOther);
  EXPECT_EQ(sys.file_kind(dir), FileKind::kDirectory);
}

TEST(WindowsFiles, AnOpenFileSaysWhichFileItIsWhateverItsName) {
  // The batch keeps two names of one file apart by this alone: Windows'
  // listing gives no identity.
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  make_file(dir + "\\a.zip");
  make_file(dir + "\\c.zip");
  ASSERT_TRUE(::CreateHardLinkW(to_wide(dir + "\\b.zip").c_str(), to_wide(dir + "\\a.zip").c_str(),
                                nullptr));
  NativeSystem sys;
  auto identity = [&](const char* name) {
    File file;
    FileInfo info;
    EXPECT_FALSE(sys.open_archive(File{}, sys.join(dir, name), false, file)) << name;
    EXPECT_FALSE(sys.stat(file, info)) << name;
    return std::pair(info.device, info.inode);
  };
  EXPECT_EQ(identity("a.zip"), identity("b.zip"));
  EXPECT_NE(identity("a.zip"), identity("c.zip"));
  EXPECT_NE(identity("a.zip"), std::pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST(WindowsPaths, DriveLettersAreRealAndJoinKeepsThemRelative) {
  NativeSystem sys;
  EXPECT_EQ(sys.directory_path("C:", ""), "C:");
  EXPECT_EQ(sys.directory_path("c:", "\\ARC\\"), "c:\\ARC\\");
  EXPECT_EQ(sys.directory_path("", "zips/"), "zips/");
  EXPECT_EQ(sys.directory_path("1:", ""), std::nullopt);
  EXPECT_EQ(sys.join("C:", "A.ZIP"), "C:A.ZIP");  // the drive's own current directory
  EXPECT_EQ(sys.join("C:\\ARC", "A.ZIP"), "C:\\ARC\\A.ZIP");
  EXPECT_EQ(sys.join("zips/", "a.zip"), "zips/a.zip");
  EXPECT_EQ(sys.join("", "a.zip"), "a.zip");

  testkit::TempDir tmp;
  testkit::InDirectory in(tmp.path());
  make_file(tmp.path().string() + "\\here.zip");
  const std::string drive = tmp.path().string().substr(0, 2);
  EXPECT_EQ(sys.file_kind(sys.join(drive, "here.zip")), FileKind::kRegular);
}

TEST(WindowsPaths, LongPathsWork) {
  testkit::TempDir tmp;
  std::string dir = tmp.path().string();
  while (dir.size() < 400) {
    dir += "\\a-directory-with-a-long-name";
    ASSERT_TRUE(::CreateDirectoryW(to_wide("\\\\?\\" + dir).c_str(), nullptr));
  }
  const std::string archive = testkit::zip({{"a.txt", "alpha"}});
  make_file(dir + "\\long.zip", FILE_ATTRIBUTE_NORMAL, archive);

  NativeSystem sys;
  Ffblk ff;
  ASSERT_EQ(findfirst(sys, dir, {"*.ZIP"}, ff), 0);
  EXPECT_EQ(ff.name(0), "long.zip");
  const std::string path = sys.join(dir, std::string(ff.name(0)));
  EXPECT_EQ(sys.file_kind(path), FileKind::kRegular);
  EXPECT_EQ(archive::putcomment(sys, {path, false, std::string_view("\x01\x00x", 3)}),
            archive::Result{});
  File file;
  ASSERT_EQ(sys.open_read(path, file), Error{});
  FileInfo info;
  ASSERT_EQ(sys.stat(file, info), Error{});
  EXPECT_EQ(info.size, static_cast<std::int64_t>(archive.size()) + 1);
}

TEST(WindowsFiles, TimesRoundTripAtTheFileSystemsPrecision) {
  testkit::TempDir tmp;
  const std::string path = tmp.write("a.zip", "x");
  NativeSystem sys;
  File file;
  ASSERT_EQ(sys.open_archive(File{}, path, false, file), Error{});
  ASSERT_EQ(sys.set_times(file, {1000000000, 123456789}, {-86400, 999999999}), Error{});
  FileInfo info;
  ASSERT_EQ(sys.stat(file, info), Error{});
  EXPECT_EQ(info.atime, (FileTime{1000000000, 123456700}));
  EXPECT_EQ(info.mtime, (FileTime{-86400, 999999900}));  // before 1970 too
  EXPECT_TRUE(info.regular);
}

TEST(WindowsFiles, TheUpdateSharesReadingOnly) {
  testkit::TempDir tmp;
  const std::string path = tmp.write("a.zip", "x");
  NativeSystem sys;
  {
    // Another program writing: the update waits for no one and says so.
    HANDLE writer = open_other(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    File update;
    EXPECT_EQ(sys.open_update(path, false, update).what(), Failure::kBusy);
    ::CloseHandle(writer);
  }
  File reading;
  ASSERT_EQ(sys.open_archive(File{}, path, false, reading), Error{});  // our own read open stays
  File update;
  ASSERT_EQ(sys.open_update(path, false, update), Error{});
  HANDLE reader = open_other(path, GENERIC_READ, kShareAll);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  ::CloseHandle(reader);
  HANDLE writer = open_other(path, GENERIC_WRITE, kShareAll);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(WindowsFiles, ADryRunForeseesAnotherProgramWriting) {
  // The update's open, which shares reading only, fails while another
  // program has the archive open for writing: the dry run says so too.
  testkit::TempDir tmp;
  const std::string archive = testkit::zip({{"a.txt", "alpha"}});
  const std::string path = tmp.write("a.zip", archive);
  const std::string_view field("\x01\x00x", 3);
  NativeSystem sys;
  const archive::Result locked{archive::Outcome::kLocked, {}};
  HANDLE writer = open_other(path, GENERIC_WRITE, kShareAll);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(archive::putcomment(sys, {path, false, field, true}), locked);
  EXPECT_EQ(archive::putcomment(sys, {path, false, field}), locked);
  ::CloseHandle(writer);
  EXPECT_EQ(archive::putcomment(sys, {path, false, field, true}), archive::Result{});
  EXPECT_EQ(testkit::read_file(path), archive);
}

TEST(WindowsFiles, TheLockKeepsOtherRunsOutButNotTheUpdate) {
  testkit::TempDir tmp;
  const std::string path = tmp.write("a.zip", "0123456789");
  NativeSystem sys;
  File first, second, update;
  ASSERT_EQ(sys.open_archive(File{}, path, false, first), Error{});
  ASSERT_EQ(sys.open_archive(File{}, path, false, second), Error{});
  ASSERT_EQ(archive::lock(sys, first), Error{});

  // The update writes and cuts through a handle of its own while the lock
  // is held: the locked byte lies beyond anything it touches.
  ASSERT_EQ(sys.open_update(path, false, update), Error{});
  EXPECT_EQ(sys.write_at(update, 8, "AB"), Error{});
  EXPECT_EQ(sys.set_length(update, 9), Error{});
  std::size_t got = 0;
  char buf[16];
  EXPECT_EQ(sys.read_at(first, 0, buf, sizeof buf, got), Error{});
  EXPECT_EQ(std::string(buf, got), "01234567A");

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(archive::lock(sys, second).what(), Failure::kBusy);
  // The wait's clock counts whole milliseconds: it may end up to one early.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(archive::kLockWaitMs - 1));
  first.close();
  EXPECT_EQ(archive::lock(sys, second), Error{});
}

TEST(WindowsSystem, WordsReasonsAndReadsTheEnvironmentByExactName) {
  NativeSystem sys;
  for (Error err : {Error::windows(ERROR_ACCESS_DENIED), Error::windows(ERROR_LOCK_VIOLATION),
                    Error::windows(ERROR_SHARING_VIOLATION, Failure::kBusy)}) {
    std::string text = err.text();
    SCOPED_TRACE(text);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  }
  ASSERT_TRUE(::SetEnvironmentVariableW(L"WelpoTestName", L"\u00e4 value"));
  EXPECT_EQ(sys.getenv("WelpoTestName"), "\xc3\xa4 value");
  EXPECT_EQ(sys.getenv("WELPOTESTNAME"), std::nullopt);
  EXPECT_EQ(sys.getenv("WelpoTestNam"), std::nullopt);
  ::SetEnvironmentVariableW(L"WelpoTestName", nullptr);
  EXPECT_TRUE(sys.command_line().has_value());
}

TEST(WindowsSystem, LocalTimeIsTheZonesForAnyMoment) {
  NativeSystem sys;
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  std::tm local = sys.local_time(sys.now());
  EXPECT_EQ(local.tm_year + 1900, now.wYear);
  EXPECT_EQ(local.tm_mon + 1, now.wMonth);
  EXPECT_EQ(local.tm_mday, now.wDay);
  EXPECT_EQ(local.tm_wday, now.wDayOfWeek);
  // A moment long past keeps its own calendar day (within a day of UTC).
  std::tm past = sys.local_time(668131200);  // Tue 05 Mar 1991 00:00:00 UTC
  EXPECT_EQ(past.tm_year, 91);
  EXPECT_EQ(past.tm_mon, 2);
  EXPECT_TRUE(past.tm_mday == 4 || past.tm_mday == 5) << past.tm_mday;
}

// Puts `keys` into the console's input as if typed, each character a key
// pressed and let go; "\r" is Enter.
void type(HANDLE console, std::wstring_view keys) {
  std::vector<INPUT_RECORD> records;
  for (wchar_t c : keys) {
    for (BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD r{};
      r.EventType = KEY_EVENT;
      r.Event.KeyEvent.bKeyDown = down;
      r.Event.KeyEvent.wRepeatCount = 1;
      r.Event.KeyEvent.uChar.UnicodeChar = c;
      if (c == L'\r') r.Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
      if (c == 0x03) {
        r.Event.KeyEvent.wVirtualKeyCode = 'C';
        r.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
      }
      records.push_back(r);
    }
  }
  DWORD done = 0;
  ASSERT_TRUE(::WriteConsoleInputW(console, records.data(), static_cast<DWORD>(records.size()), &done));
  ASSERT_EQ(done, records.size());
}

// Whether standard input is a console the test can type into. Under ctest
// it is none; ctest runs these tests once more in a terminal of their own,
// which Wine makes the console (see CMakeLists.txt).
bool have_console() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode);
}

std::string read_all(System& sys) {
  File file;
  EXPECT_EQ(sys.open_stdin(file), Error{});
  std::string all;
  char buf[5];  // smaller than a line: what does not fit waits for the next read
  for (std::size_t got = 1; got != 0 && all.size() < 1000;) {
    EXPECT_EQ(sys.read(file, buf, sizeof buf, got), Error{});
    all.append(buf, got);
  }
  return all;
}

TEST(WindowsConsoleDeathTest, ReadsWhatWasTypedAsUtf8UpToCtrlZAtTheStartOfALine) {
  if (!have_console()) GTEST_SKIP() << "standard input is no console";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own: what was read of a console stays with the
  // process that read it.
  EXPECT_EXIT(
      {
        // A Ctrl+Z inside a line is a character; at the start of one it
        // ends the input, and the rest of that line is not read.
        HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        ::FlushConsoleInputBuffer(in);
        type(in, L"Gr\u00fc\u00dfe \u20ac \U0001F600\r" L"a\x1a" L"b\r" L"\x1a" L"x\r" L"after\r");
        NativeSystem sys;
        const std::string got = read_all(sys);
        const bool as_typed = got == "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80\r\n"
                                     "a\x1a" "b\r\n";
        std::fprintf(stderr, "%s\n", as_typed ? "as typed" : ("read " + got).c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^Type the comment; end it with Ctrl\\+Z and Enter\nas typed");
}

// Takes every console event for the test itself, so that only the process
// of the death test meets them.
BOOL WINAPI swallow_event(DWORD) { return TRUE; }

TEST(WindowsConsoleDeathTest, CtrlCWhileTheCommentIsTypedEndsTheRunAsInterrupted) {
  if (!have_console()) GTEST_SKIP() << "standard input is no console";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(::SetConsoleCtrlHandler(swallow_event, TRUE));
  // Not what was typed so far, nor an empty comment: the run ends. (Wine
  // does not cancel the read as Windows does, and sends no Ctrl+Break to
  // a console's processes; Enter ends the read there.)
  EXPECT_EXIT(
      {
        HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        ::FlushConsoleInputBuffer(in);
        type(in, L"half typed");
        std::thread([in] {
          ::Sleep(500);
          ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
          ::Sleep(500);
          type(in, L"\r");
          ::Sleep(10000);
          std::fprintf(stderr, "still reading\n");
          std::exit(0);
        }).detach();
        NativeSystem sys;
        const std::string got = read_all(sys);
        std::fprintf(stderr, "went on with \"%s\"\n", got.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
  ::SetConsoleCtrlHandler(swallow_event, FALSE);
}

TEST(HeldInterruptions, LetsConsoleEventsThroughWhenNothingIsHeld) {
  EXPECT_FALSE(hold_control_event(CTRL_C_EVENT));
  HeldInterruptions held;
  EXPECT_FALSE(hold_control_event(CTRL_BREAK_EVENT + 100));  // no event it knows
}

TEST(HeldInterruptionsDeathTest, CtrlCWaitsUntilTheGuardEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The event comes as the console sends it, on a thread of its own. (Wine
  // gives a process without a terminal no console to send it from.)
  EXPECT_EXIT(
      {
        {
          HeldInterruptions held;
          std::thread([] { hold_control_event(CTRL_C_EVENT); }).detach();
          ::Sleep(300);
          std::fprintf(stderr, "consistent again\n");
          std::fflush(stderr);
        }
        std::fprintf(stderr, "went on\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "consistent again");
}

TEST(NotedInterruptionsDeathTest, EveryConsoleEventEndsTheRunOnlyWhenItTakesEffect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A closed console, a logoff or a shutdown ends the process as soon as
  // the handler returns (or after the system's time-out): it must not
  // return at all while archives are in flight, and the batch ends the
  // process itself once they are whole. (Wine sends none of the last
  // three; they come as the console sends them, on a thread of their own.)
  const std::pair<DWORD, const char*> events[] = {
      {CTRL_C_EVENT, "Ctrl+C"},           {CTRL_BREAK_EVENT, "Ctrl+Break"},
      {CTRL_CLOSE_EVENT, "console closed"}, {CTRL_LOGOFF_EVENT, "logoff"},
      {CTRL_SHUTDOWN_EVENT, "shutdown"}};
  for (const auto& [event, what] : events) {
    SCOPED_TRACE(what);
    EXPECT_EXIT(
        {
          static std::atomic<bool> returned{false};
          NotedInterruptions noted;
          {
            // An update in flight does not end the process either: the batch does.
            HeldInterruptions held;
            std::thread([event = event] {
              hold_control_event(event);
              returned = true;
            }).detach();
            for (int i = 0; i < 500 && !noted.noted(); ++i) ::Sleep(10);
          }
          if (!noted.noted()) std::fprintf(stderr, "not noted\n");
          ::Sleep(100);
          std::fprintf(stderr, returned ? "the handler returned\n" : "lines printed\n");
          std::fflush(stderr);
          noted.take_effect();
          std::fprintf(stderr, "went on\n");
          std::exit(0);
        },
        ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "lines printed");
  }
}

}  // namespace
}  // namespace platform
