// The archive walk and the per-archive messages.
#include "welpo/walk.h"

#include <optional>

#include "archive/putcomment.h"

namespace welpo {

namespace {

std::string message(const archive::Result& r, const std::string& cfile) {
  std::string reason = r.error ? r.error.text() : "";
  switch (r.outcome) {
    case archive::Outcome::kUpdated:
      return "";
    case archive::Outcome::kNotLocated:
      return "Skiped " + cfile + ", is this a ZIP file ?\r";
    case archive::Outcome::kCannotRead:
      return "Skiped " + cfile + ", cannot read it: " + reason + "\r";
    case archive::Outcome::kLocked:
      return "Skiped " + cfile + ", another program has it locked\r";
    case archive::Outcome::kChanged:
      return "Skiped " + cfile + ", it changed while it was read\r";
    case archive::Outcome::kCannotOpen:
      return "Skiped " + cfile + ", cannot open it for writing: " + reason + "\r";
    case archive::Outcome::kTimesNotKept:
      return "Skiped " + cfile + ", cannot keep its date and time: " + reason + "\r";
    case archive::Outcome::kUndone:
      return "Skiped " + cfile + ", the update failed and was undone: " + reason + "\r";
    case archive::Outcome::kDamaged:
      return "Error: " + cfile + " may be damaged: " + reason + "\r";
    case archive::Outcome::kTimesLost:
      // No system call failed: the file system kept other times than it was given.
      if (!r.error) reason = "the file system did not keep them";
      return "Error: " + cfile + " was updated but lost its date and time: " + reason + "\r";
    case archive::Outcome::kForeignWrite:
      return "Error: " + cfile + " was changed by another program during the update\r";
  }
  return "";
}

}  // namespace

int find_archives(const RunContext& ctx, Ffblk& ff) {
  // The directory in the letter case typed: the system may tell case apart.
  std::optional<std::string> dir = ctx.sys.directory_path(ctx.typed.drive, ctx.typed.dir);
  if (!dir) return 1;
  // The name whole, not as shown: a long name must find its own archive.
  return findfirst(ctx.sys, *dir, ctx.typed.file + ctx.typed.ext, ff);
}

void walk(const RunContext& ctx, Ffblk& ff) {
  const std::string dir = ctx.sys.directory_path(ctx.typed.drive, ctx.typed.dir).value_or("");
  const std::string field = ctx.recom ? std::string("\0\0", 2) : ctx.cl + ctx.comment;
  MaskParts shown_parts = ctx.shown;
  shown_parts.ext.clear();
  for (int status = 0; status == 0; status = findnext(ff)) {
    shown_parts.file = ff.ff_name;
    std::string cfile = strupr(fnmerge(shown_parts));
    ctx.sys.print((ctx.recom ? "\nRemoving comment from " : "\nAdding comment to ") + cfile + "\r");
    archive::Result result =
        archive::putcomment(ctx.sys, {ctx.sys.join(dir, ff.ff_name), ff.ff_link, field});
    ctx.sys.print(message(result, cfile));
  }
}

}  // namespace welpo
