// NativeSystem on 64-bit Windows, its files and directories: a File holds a
// HANDLE, paths are UTF-8 here and UTF-16 at every call, failures are Win32
// error codes. The console, the clock and the process: windows_console.cpp.
#include <windows.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/system.h"
#include "platform/windows_native.h"

namespace platform {

namespace {

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

Error last_error() {
  const DWORD err = ::GetLastError();
  // Worded as on POSIX, "Too many open files", in the skip line that
  // reports it where not even one archive can be opened.
  if (err == ERROR_TOO_MANY_OPEN_FILES) return Error::posix(EMFILE, Failure::kNoDescriptor);
  return Error::windows(err);
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path as the file calls take it: absolute, and in the \\?\ form that
// lifts the 260-character limit. GetFullPathNameW does what the \\?\ form
// skips (a drive's own current directory for "C:x", "." and "..", "/"),
// so it runs first. Device names ("NUL", "\\.\...") stay as they are.
std::wstring native_path(const std::string& path) {
  std::wstring wide = to_wide(path.empty() ? std::string(".") : path);
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) return wide;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return wide;  // the call that uses it reports the fault
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

// A name from a directory listing, at the end of a path as join made it:
// the directory made full as native_path makes any path, and the name
// appended exactly as the directory holds it. Made full as a whole,
// "con.zip", "nul.zip" or "com1.zip" would name the device, not the file,
// and a name ending in a dot or a blank would lose it.
std::wstring listed_path(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/:");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  std::wstring directory = native_path(cut == std::string::npos ? "." : path.substr(0, cut + 1));
  if (!is_separator(directory.back())) directory += L'\\';
  return directory + to_wide(name);
}

// Hidden and system entries are no normal files, as devices are not.
FileKind kind_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  if (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE)) {
    return FileKind::kOther;
  }
  return FileKind::kRegular;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `path` as native_path or listed_path gave it.
Error open_native(const std::wstring& path, DWORD access, DWORD share, DWORD flags, File& out) {
  HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  File file(reinterpret_cast<std::intptr_t>(h));
  // Opened without following, a link (one swapped in since the listing)
  // is the link itself: refuse it rather than read through it, with the
  // error Windows gives for a link it will not resolve (ELOOP on POSIX).
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return last_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Error::windows(ERROR_CANT_RESOLVE_FILENAME);
    }
  }
  out = std::move(file);
  return {};
}

Error open_file(const std::string& path, DWORD access, DWORD share, DWORD flags, File& out) {
  return open_native(native_path(path), access, share, flags, out);
}

// An archive, by its name from the listing.
Error open_listed(const std::string& path, DWORD access, DWORD share, DWORD flags, File& out) {
  return open_native(listed_path(path), access, share, flags, out);
}

DWORD link_flags(bool follow_links) { return follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT; }

OVERLAPPED at_offset(std::int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return ov;
}

// One byte far beyond any data the program reads or writes: Windows locks
// are mandatory, and the update writes through a second handle, which a
// lock on the data itself would block.
constexpr std::int64_t kLockOffset = std::numeric_limits<std::int64_t>::max() - 1;

}  // namespace

void File::close() {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, -1)));
}

std::optional<std::string> NativeSystem::directory_path(std::string_view drive,
                                                        std::string_view dir) {
  // "C:" alone is that drive's current directory, as the system keeps it.
  if (!drive.empty()) {
    char letter = drive[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) {
      return std::nullopt;
    }
  }
  return std::string(drive) + std::string(dir);
}

std::string NativeSystem::join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  char last = directory.back();
  if (last == '\\' || last == '/' || last == ':') return directory + name;
  return directory + '\\' + name;
}

namespace {

// Opened, not merely looked up, so that a link counts as what it leads to
// and a device ("NUL", "CON") as no file.
FileKind kind_at(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileKind::kMissing;
  FileKind kind = FileKind::kOther;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info)) {
    kind = kind_of(info.dwFileAttributes);
  }
  ::CloseHandle(h);
  return kind;
}

}  // namespace

FileKind NativeSystem::file_kind(const std::string& path) { return kind_at(native_path(path)); }

Error NativeSystem::list_directory(const std::string& directory,
                                   const std::function<bool(const DirEntry&)>& wanted,
                                   const std::function<void(const DirEntry&)>& each) {
  std::wstring pattern = native_path(directory);
  if (!is_separator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  // All entries, matched by the caller: the system's own matching would
  // also take the 8.3 aliases (D.ZIPX for *.ZIP). The basic level of
  // information leaves those aliases out altogether.
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? Error{} : Error::windows(err);  // an empty drive root
  }
  do {
    DirEntry entry{to_utf8(found.cFileName), kind_of(found.dwFileAttributes), false};
    entry.hidden = (found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    if (wanted && !wanted(entry)) continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link, or a file some driver stands in for: opened by following
      // it, and it counts as what it leads to.
      entry.link = true;
      if (entry.kind == FileKind::kRegular) {
        entry.kind = kind_at(listed_path(join(directory, entry.name)));
      }
    }
    each(entry);
  } while (::FindNextFileW(search, &found));
  DWORD err = ::GetLastError();
  ::FindClose(search);
  return err == ERROR_NO_MORE_FILES ? Error{} : Error::windows(err);
}

Error NativeSystem::list_sorted(const std::string& directory,
                                const std::function<bool(const DirEntry&)>& wanted,
                                std::unique_ptr<SortedListing>& out) {
  // The listing gives every entry's type; only a reparse point is looked
  // at, and that is rare enough to look at in place.
  std::vector<DirEntry> entries;
  const Error err = list_directory(directory, wanted, [&](const DirEntry& e) { entries.push_back(e); });
  if (err) return err;
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  out = std::make_unique<CompleteListing>(std::move(entries));
  return {};
}

Error NativeSystem::identify_directory(const std::string& directory, FileInfo& out) {
  // Backup semantics: the only way to open a directory itself.
  File dir;
  if (Error err = open_file(directory.empty() ? "." : directory, FILE_READ_ATTRIBUTES, kShareAll,
                            FILE_FLAG_BACKUP_SEMANTICS, dir)) {
    return err;
  }
  return NativeSystem::identify(dir, out);
}

Error NativeSystem::open_read(const std::string& path, File& out) {
  return open_file(path, GENERIC_READ, kShareAll, FILE_FLAG_SEQUENTIAL_SCAN, out);
}

namespace {

// All ones: this handle's reads leave the access time as it is.
bool keep_access_time(File& file) {
  FILETIME keep{0xFFFFFFFF, 0xFFFFFFFF};
  return ::SetFileTime(handle_of(file), nullptr, &keep, nullptr);
}

}  // namespace

Error NativeSystem::open_stdin(File& out) {
  // A copy of the handle, so that the File may close what it owns. ReadFile
  // on it gives the bytes as they come: no text mode turns CR LF into LF.
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr) return Error::windows(ERROR_INVALID_HANDLE);
  HANDLE copy = nullptr;
  if (in == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), in, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  out = File(reinterpret_cast<std::intptr_t>(copy));
  // A person at the console is told what is awaited and how to end it; on
  // standard error, so the output stays what a redirected run writes.
  if (DWORD mode; ::GetConsoleMode(copy, &mode)) {
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    constexpr std::string_view kPrompt = "Type the comment; end it with Ctrl+Z and Enter\n";
    DWORD done = 0;
    if (::GetConsoleMode(err, &mode)) {
      const std::wstring wide = to_wide(kPrompt);
      ::WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
    } else {
      ::WriteFile(err, kPrompt.data(), static_cast<DWORD>(kPrompt.size()), &done, nullptr);
    }
  }
  return {};
}

Error NativeSystem::open_directory(const std::string&, File&) {
  return {};  // names are joined to the directory's path
}

Error NativeSystem::open_archive(const File&, const std::string& path, bool follow_links,
                                 File& out) {
  // The right to write attributes lets this very handle keep the access
  // time still and set the times back.
  Error err = open_listed(path, GENERIC_READ | FILE_WRITE_ATTRIBUTES, kShareAll,
                        link_flags(follow_links), out);
  if (err.code() == ERROR_ACCESS_DENIED) {
    File probe;
    Error read_err = open_listed(path, GENERIC_READ, kShareAll, link_flags(follow_links), probe);
    return read_err ? read_err : Error::windows(ERROR_ACCESS_DENIED, Failure::kTimesNotKept);
  }
  if (err) return err;
  if (!keep_access_time(out)) {
    out.close();
    return Error::windows(ERROR_ACCESS_DENIED, Failure::kTimesNotKept);
  }
  return {};
}

Error NativeSystem::open_update(const std::string& path, bool follow_links, File& out) {
  // Others may go on reading, but no other program writes while the
  // archive changes; one that has it open for writing already keeps it.
  // Nothing is read through it here (the lock is granted on the handle
  // for reading), so its access time needs no keeping.
  Error err = open_listed(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                        link_flags(follow_links), out);
  if (err.code() == ERROR_SHARING_VIOLATION) {
    return Error::windows(ERROR_SHARING_VIOLATION, Failure::kBusy);
  }
  return err;
}

Error NativeSystem::reopen_update(File&, const std::string& path, bool follow_links, File& out) {
  return NativeSystem::open_update(path, follow_links, out);  // this system's own, not an override
}

namespace {

// Asked of the file's attributes: an open for writing, even one that
// writes nothing, is what a dry run promises not to do.
Error check_writable(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(listed_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if (attributes & FILE_ATTRIBUTE_READONLY) return Error::windows(ERROR_ACCESS_DENIED);
  return {};
}

}  // namespace

Error NativeSystem::foresee_update(const File&, const std::string& path, File&,
                                   const FileInfo&) {
  if (Error err = check_writable(path)) return err;
  // The update's open shares reading only, so it fails where another
  // program has the file open for writing. An open that asks to read and
  // shares only reading meets that same refusal, without asking to write.
  // (One that holds it without sharing writing refuses only opens that ask
  // to write: that the dry run cannot see.)
  File probe;
  Error err = open_listed(path, GENERIC_READ, FILE_SHARE_READ, 0, probe);
  if (err.code() == ERROR_SHARING_VIOLATION) {
    return Error::windows(ERROR_SHARING_VIOLATION, Failure::kBusy);
  }
  return err;
}

Error NativeSystem::try_lock(File& file) {
  OVERLAPPED ov = at_offset(kLockOffset);
  if (::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &ov)) {
    return {};
  }
  DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
    return Error::windows(err, Failure::kBusy);
  }
  return Error::windows(err);
}

Error NativeSystem::try_lock_shared(File& file) {
  OVERLAPPED ov = at_offset(kLockOffset);
  if (::LockFileEx(handle_of(file), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return {};
  DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
    return Error::windows(err, Failure::kBusy);
  }
  return Error::windows(err);
}

Error NativeSystem::unlock(File& file) {
  OVERLAPPED ov = at_offset(kLockOffset);
  if (::UnlockFileEx(handle_of(file), 0, 1, 0, &ov)) return {};
  return last_error();
}

Error NativeSystem::stat(File& file, FileInfo& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle_of(file), &info)) return last_error();
  // Told by the attributes alone: asking for the file's type reads its
  // first bytes under Wine, which moves a restored access time again.
  // Devices and pipes have no such information at all.
  out.regular = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow);
  out.links = info.nNumberOfLinks;
  out.atime = from_filetime(info.ftLastAccessTime);
  out.mtime = from_filetime(info.ftLastWriteTime);
  // No change time: the update's sharing mode keeps other writers out
  // instead, and the handles that keep access times still move it.
  out.ctime = {};
  return {};
}

// The volume and index come in the same answer as the rest; the call is
// this layer's own look, not one a caller (or a test's count) sees as a stat.
Error NativeSystem::identify(File& file, FileInfo& out) {
  FileInfo all;
  if (Error err = NativeSystem::stat(file, all)) return err;
  out.device = all.device;
  out.inode = all.inode;
  return {};
}

Error NativeSystem::read_at(File& file, std::int64_t offset, char* buf, std::size_t size,
                            std::size_t& got) {
  got = 0;
  while (got < size) {
    OVERLAPPED ov = at_offset(offset + static_cast<std::int64_t>(got));
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(size - got, kMaxChunk));
    if (!::ReadFile(handle_of(file), buf + got, want, &n, &ov)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return Error::windows(err);
    }
    if (n == 0) break;
    got += n;
  }
  return {};
}

Error NativeSystem::read(File& file, char* buf, std::size_t size, std::size_t& got) {
  // A console gives what was typed in its code page through ReadFile, and
  // a Ctrl+Z at the start of a line as a byte: read as UTF-16 instead.
  if (DWORD mode; ::GetConsoleMode(handle_of(file), &mode)) {
    return read_console(handle_of(file), buf, size, got);
  }
  DWORD n = 0;
  if (!::ReadFile(handle_of(file), buf, static_cast<DWORD>(std::min(size, kMaxChunk)), &n,
                  nullptr)) {
    DWORD err = ::GetLastError();
    if (err != ERROR_HANDLE_EOF && err != ERROR_BROKEN_PIPE) return Error::windows(err);
  }
  got = n;
  return {};
}

Error NativeSystem::write_at(File& file, std::int64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED ov = at_offset(offset + static_cast<std::int64_t>(done));
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, kMaxChunk));
    if (!::WriteFile(handle_of(file), bytes.data() + done, want, &n, &ov)) return last_error();
    if (n == 0) return Error::windows(ERROR_WRITE_FAULT);
    done += n;
  }
  return {};
}

Error NativeSystem::set_length(File& file, std::int64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  if (!::SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end)) {
    return last_error();
  }
  return {};
}

Error NativeSystem::flush(File& file) {
  if (!::FlushFileBuffers(handle_of(file))) return last_error();
  return {};
}

Error NativeSystem::flush_all(File& file) {
  // Data and metadata alike; the handle must be one that may write.
  return NativeSystem::flush(file);  // this system's own, not an override
}

// A time set through a handle is the one the file keeps: neither a later
// write through that handle nor its close stamps another, on a share too.
bool NativeSystem::times_outlast_writer() { return true; }

// Times set through the handle that wrote outlast its close (above): no
// stamp comes after it.
bool NativeSystem::stamps_after_close(File&) { return false; }

void NativeSystem::no_stamp_at_release(File&) {}

// Windows sends each request as it comes: these are the plain sequences.
bool NativeSystem::round_trips(File&, std::uint64_t) { return false; }

Error NativeSystem::cached_stat(File& file, FileInfo& out) { return NativeSystem::stat(file, out); }

Error NativeSystem::try_lock_reading(File& file, std::int64_t offset, char* buf, std::size_t size,
                                     std::size_t& got, Error& read_error) {
  Error locked = try_lock(file);
  read_error = read_at(file, offset, buf, size, got);
  return locked;
}

Error NativeSystem::fresh_stat(File& file, FileInfo& out) { return NativeSystem::stat(file, out); }

void NativeSystem::flush_and_stat(File& file, bool all, Error& flushed, Error& looked,
                                  FileInfo& out) {
  flushed = all ? flush_all(file) : flush(file);
  looked = stat(file, out);
}

Error NativeSystem::set_times(File& file, const FileTime& atime, const FileTime& mtime) {
  FILETIME a = to_filetime(atime), m = to_filetime(mtime);
  if (!::SetFileTime(handle_of(file), nullptr, &a, &m)) return last_error();
  return {};
}

bool shell_expands_wildcards() { return false; }

}  // namespace platform
