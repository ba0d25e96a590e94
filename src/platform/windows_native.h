// What the Windows layer's files share, for them and their tests only: text
// is UTF-8 inside the program and UTF-16 at every call, times are FILETIMEs
// there, and the console control handler behind HeldInterruptions.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace platform {

// Text that is not valid UTF-8 (or UTF-16) has its faulty parts replaced
// by U+FFFD: a name is shown or looked up a little wrong, never cut short.
inline std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

inline constexpr std::size_t kMaxChunk = 1u << 30;  // ReadFile and WriteFile count in DWORD

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;             // 100 ns steps
inline constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000LL;  // 1601 to 1970

inline FileTime from_filetime(const FILETIME& ft) {
  std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime) -
      kEpochTicks;
  std::int64_t sec = ticks / kTicksPerSecond, rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --sec;
  }
  return {sec, static_cast<long>(rest * 100)};
}

inline FILETIME to_filetime(const FileTime& t) {
  std::uint64_t ticks =
      static_cast<std::uint64_t>(t.sec * kTicksPerSecond + t.nsec / 100 + kEpochTicks);
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Reads what is typed at the console `console`, as UTF-8 (see
// NativeSystem::read, which calls it for a console).
Error read_console(HANDLE console, char* buf, std::size_t size, std::size_t& got);

// The console calls it on a thread of its own for Ctrl+C, Ctrl+Break and a
// closed window; TRUE when the event is held here.
BOOL WINAPI hold_control_event(DWORD event);

}  // namespace platform
