// NativeSystem on 64-bit Windows: console, environment, clock, and the
// process, its set-up and the holding of console events during an update.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cerrno>
#include <cwchar>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system.h"
#include "platform/windows_native.h"

namespace platform {

void NativeSystem::print(std::string_view text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode;
  if (::GetConsoleMode(out, &mode)) {
    // A console shows UTF-16; "\n" and "\r" are single characters there too.
    std::wstring wide = to_wide(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD done = 0;
      DWORD n = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
      if (!::WriteConsoleW(out, rest.data(), n, &done, nullptr) || done == 0) return;
      rest.remove_prefix(done);
    }
    return;
  }
  // Redirected: the bytes as they are, with no line-end translation.
  while (!text.empty()) {
    DWORD done = 0;
    DWORD n = static_cast<DWORD>(std::min(text.size(), kMaxChunk));
    if (!::WriteFile(out, text.data(), n, &done, nullptr) || done == 0) return;
    text.remove_prefix(done);
  }
}

std::optional<std::string> NativeSystem::getenv(const char* name) {
  // Windows looks names up ignoring case; the program's rule is the exact
  // name, as on POSIX, so the block is searched here.
  const std::wstring want = to_wide(name) + L"=";
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return std::nullopt;
  std::optional<std::string> value;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (std::wcsncmp(entry, want.c_str(), want.size()) == 0) {
      value = to_utf8(entry + want.size());
      break;
    }
  }
  ::FreeEnvironmentStringsW(block);
  return value;
}

std::optional<std::string> NativeSystem::command_line() {
  return to_utf8(::GetCommandLineW());
}

std::string Error::text() const {
  // The C runtime words its own codes, which the program's tests use on
  // both systems.
  if (source_ == Source::kPosix) return std::strerror(static_cast<int>(code_));
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code_), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "Windows error " + std::to_string(code_);
  std::string out = to_utf8(std::wstring_view(text, n));
  ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

std::int64_t NativeSystem::now() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  return from_filetime(ft).sec;
}

std::int64_t NativeSystem::monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void NativeSystem::sleep_ms(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

std::tm NativeSystem::local_time(std::int64_t t) {
  // The zone's rules, daylight saving time included, for the moment asked
  // about, as GetLocalTime applies them to the present. The C runtime's
  // localtime would read TZ, whose zone names it does not know.
  std::tm out{};
  FILETIME ft = to_filetime({t, 0});
  SYSTEMTIME utc, local;
  if (!::FileTimeToSystemTime(&ft, &utc)) return out;
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  out.tm_year = local.wYear - 1900;
  out.tm_mon = local.wMonth - 1;
  out.tm_mday = local.wDay;
  out.tm_wday = local.wDayOfWeek;
  out.tm_hour = local.wHour;
  out.tm_min = local.wMinute;
  out.tm_sec = local.wSecond;
  out.tm_isdst = -1;
  return out;
}

void prepare_process() {
  // A missing floppy or a failing drive is a failed call, not a dialog box
  // that stops a batch until someone clicks it.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
}

namespace {

// The console calls its control handler on a thread of its own, with no way
// to hand it anything: what the handler and the guards share must live at
// namespace scope. It is the count of guards alive, whether a batch notes
// events, and the event that came in meanwhile, nothing more.
struct Interruptions {
  SRWLOCK lock = SRWLOCK_INIT;
  int holders = 0;
  bool noting = false;  // a NotedInterruptions lives: it ends the process
  bool pending = false;
  bool handler_set = false;
};
Interruptions held_state;

// Under the lock. The handler is put in place once and never taken out: the
// system holds its console lock while a handler runs, and a handler parked
// until the archives are whole runs until the process ends, so removing it
// then (or while an event is on its way) would wait for ever. Once nobody
// holds events, the handler passes them on, and they end the process as
// they would without it.
void install_handler() {
  if (!held_state.handler_set) ::SetConsoleCtrlHandler(hold_control_event, TRUE);
  held_state.handler_set = true;
}

// The archives are whole again: the run ends as the interruption would
// have ended it, with the status Windows gives a Ctrl+C. At once: the
// console's thread is parked in the handler, and nothing of an orderly exit
// (DLL detach waits on the system's locks) may wait for it.
[[noreturn]] void end_as_interrupted() {
  ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

BOOL WINAPI hold_control_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  ::AcquireSRWLockExclusive(&held_state.lock);
  const bool holding = held_state.holders > 0 || held_state.noting;
  if (holding) held_state.pending = true;
  ::ReleaseSRWLockExclusive(&held_state.lock);
  if (!holding) return FALSE;  // nothing in change: the usual end, now
  // Whoever holds the event ends the process once the archives are
  // consistent; until then this thread waits, so the system sees the event
  // as still being handled (and a closed console does not end it sooner).
  for (;;) ::Sleep(INFINITE);
}

HeldInterruptions::HeldInterruptions() {
  ::AcquireSRWLockExclusive(&held_state.lock);
  ++held_state.holders;
  install_handler();
  ::ReleaseSRWLockExclusive(&held_state.lock);
}

HeldInterruptions::~HeldInterruptions() {
  ::AcquireSRWLockExclusive(&held_state.lock);
  const bool last = --held_state.holders == 0;
  // A batch that notes events ends the process itself, after the lines of
  // every archive it began.
  const bool end_now = last && held_state.pending && !held_state.noting;
  ::ReleaseSRWLockExclusive(&held_state.lock);
  if (end_now) end_as_interrupted();
}

NotedInterruptions::NotedInterruptions() {
  ::AcquireSRWLockExclusive(&held_state.lock);
  held_state.noting = true;
  held_state.pending = false;
  install_handler();
  ::ReleaseSRWLockExclusive(&held_state.lock);
}

NotedInterruptions::~NotedInterruptions() { take_effect(); }

bool NotedInterruptions::noted() const {
  ::AcquireSRWLockShared(&held_state.lock);
  const bool pending = held_state.pending;
  ::ReleaseSRWLockShared(&held_state.lock);
  return pending;
}

void NotedInterruptions::take_effect() {
  if (done_) return;
  done_ = true;
  ::AcquireSRWLockExclusive(&held_state.lock);
  const bool end_now = held_state.pending;
  held_state.noting = false;
  ::ReleaseSRWLockExclusive(&held_state.lock);
  if (end_now) end_as_interrupted();
}

namespace {

// What this process has read of its console's input: like the console's
// own input buffer, one per process. A line read as UTF-16 may be longer
// in UTF-8 than the caller's buffer; the rest waits here for the next read.
struct ConsoleInput {
  SRWLOCK lock = SRWLOCK_INIT;
  std::string pending;     // UTF-8, not yet handed over
  wchar_t high = 0;        // the first half of a character that the read split
  bool line_start = true;  // the next character typed begins a line
  bool ended = false;      // a line began with Ctrl+Z
};
ConsoleInput console_input;

constexpr wchar_t kCtrlZ = 0x1A;
constexpr DWORD kConsoleChunk = 4096;  // characters a read asks for

}  // namespace

Error read_console(HANDLE console, char* buf, std::size_t size, std::size_t& got) {
  got = 0;
  ConsoleInput& in = console_input;
  ::AcquireSRWLockExclusive(&in.lock);
  Error err;
  while (in.pending.empty() && !in.ended && size > 0) {
    wchar_t chunk[kConsoleChunk + 1];
    DWORD n = 0;
    std::size_t start = 0;
    if (in.high != 0) chunk[start++] = std::exchange(in.high, 0);
    BOOL read = FALSE;
    {
      // A Ctrl+C or Ctrl+Break cancels the read, which then comes back
      // with nothing, or fails, while the console's thread runs the
      // handler: held here, the event ends the process as interrupted
      // once the read is back, before an empty or half-typed comment can
      // reach any archive.
      HeldInterruptions held;
      read = ::ReadConsoleW(console, chunk + start, kConsoleChunk, &n, nullptr);
      if (!read) err = Error::windows(::GetLastError());
    }
    // Cancelled, though the handler has not run yet: Enter alone gives a
    // line end, so nothing at all was no line typed.
    if ((read && n == 0) || err.code() == ERROR_OPERATION_ABORTED) end_as_interrupted();
    if (!read) break;
    std::wstring_view text(chunk, start + n);
    if (in.line_start && text.front() == kCtrlZ) {
      in.ended = true;  // what follows it on that line is dropped, as the console does
      break;
    }
    in.line_start = text.back() == L'\n';
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) {
      in.high = text.back();
      text.remove_suffix(1);
    }
    in.pending += to_utf8(text);
  }
  got = std::min(size, in.pending.size());
  std::memcpy(buf, in.pending.data(), got);
  in.pending.erase(0, got);
  ::ReleaseSRWLockExclusive(&in.lock);
  return err;
}

}  // namespace platform
