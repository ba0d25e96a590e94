// UTF-8 inside the program, UTF-16 at every Windows call: the conversions,
// for windows.cpp, windows_main.cpp and their tests only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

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

}  // namespace platform
