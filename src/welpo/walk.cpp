// The archive walk and the per-archive messages.
#include "welpo/walk.h"

#include <cstring>

#include "archive/putcomment.h"

namespace welpo {

namespace {

// The directory as the file system knows it: typed letter case, "\" as "/".
std::string search_dir(const MaskParts& typed) {
  std::string dir = typed.dir;
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  return dir;
}

std::string open_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + '/' + name;
}

std::string message(const archive::Result& r, const std::string& cfile) {
  std::string reason = r.error != 0 ? std::strerror(r.error) : "";
  switch (r.outcome) {
    case archive::Outcome::kUpdated:
      return "";
    case archive::Outcome::kNotLocated:
      return "Skiped " + cfile + ", is this a ZIP file ?\r";
    case archive::Outcome::kCannotOpen:
      return "Skiped " + cfile + ", cannot open it for writing: " + reason + "\r";
    case archive::Outcome::kTimesNotKept:
      return "Skiped " + cfile + ", cannot keep its date and time: " + reason + "\r";
    case archive::Outcome::kUndone:
      return "Skiped " + cfile + ", the update failed and was undone: " + reason + "\r";
    case archive::Outcome::kDamaged:
      return "Error: " + cfile + " may be damaged: " + reason + "\r";
    case archive::Outcome::kTimesLost:
      return "Error: " + cfile + " was updated but lost its date and time: " + reason + "\r";
  }
  return "";
}

}  // namespace

int find_archives(const RunContext& ctx, platform::Ffblk& ff) {
  // No drive letters on POSIX: a mask naming one matches nothing.
  if (!ctx.typed.drive.empty()) return 1;
  return platform::findfirst(ctx.sys, search_dir(ctx.typed), ctx.shown.file + ctx.shown.ext, ff);
}

void walk(const RunContext& ctx) {
  const std::string dir = search_dir(ctx.typed);
  const std::string field = ctx.recom ? std::string("\0\0", 2) : ctx.cl + ctx.comment;
  MaskParts shown_parts = ctx.shown;
  shown_parts.ext.clear();
  platform::Ffblk ff;
  for (int status = find_archives(ctx, ff); status == 0; status = platform::findnext(ff)) {
    shown_parts.file = ff.ff_name;
    std::string cfile = strupr(fnmerge(shown_parts));
    ctx.sys.print((ctx.recom ? "\nRemoving comment from " : "\nAdding comment to ") + cfile + "\r");
    archive::Result result = archive::putcomment(ctx.sys, open_path(dir, ff.ff_name), field);
    ctx.sys.print(message(result, cfile));
  }
}

}  // namespace welpo
