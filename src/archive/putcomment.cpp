// The comment writer: locate, save what will change, write, cut, restore.
#include "archive/putcomment.h"

#include "archive/findend.h"

namespace archive {

Result putcomment(platform::System& sys, const std::string& path, bool follow_links,
                  std::string_view field) {
  platform::File fd;
  if (int err = sys.open_update(path, follow_links, fd)) return {Outcome::kCannotOpen, err};
  platform::FileInfo info;
  if (sys.stat(fd, info) != 0 || !info.regular) return {Outcome::kNotLocated, 0};

  Tail tail;
  std::optional<std::int64_t> position;
  if (read_tail(sys, fd, info.size, tail) == 0) position = findend(tail, info.size);
  if (!position) {
    sys.set_times(fd, info.atime, info.mtime);  // the read may have set the access time
    return {Outcome::kNotLocated, 0};
  }
  // Setting the times needs ownership, writing only permission: find out
  // before changing anything whether the old times can be given back.
  if (int err = sys.set_times(fd, info.atime, info.mtime)) {
    return {Outcome::kTimesNotKept, err};
  }

  // Everything from the length field to the end lies in the tail: these are
  // the only bytes the update changes.
  std::string_view original =
      tail.bytes.substr(static_cast<std::size_t>(*position - tail.start));
  std::int64_t new_length = *position + static_cast<std::int64_t>(field.size());

  platform::HeldInterruptions held;
  int err = sys.write_at(fd, *position, field);
  if (err == 0) err = sys.set_length(fd, new_length);
  if (err != 0) {
    int undo = sys.write_at(fd, *position, original);
    if (undo == 0) undo = sys.set_length(fd, info.size);
    sys.set_times(fd, info.atime, info.mtime);
    if (undo != 0) return {Outcome::kDamaged, undo};
    return {Outcome::kUndone, err};
  }
  if (int lost = sys.set_times(fd, info.atime, info.mtime)) {
    return {Outcome::kTimesLost, lost};
  }
  return {};
}

}  // namespace archive
