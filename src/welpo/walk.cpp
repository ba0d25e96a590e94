// The archive walk and the per-archive messages.
#include "welpo/walk.h"

#include <algorithm>
#include <optional>

#include "archive/putcomment.h"
#include "welpo/outcome.h"

namespace welpo {

int find_archives(const RunContext& ctx, Ffblk& ff) {
  // The directory in the letter case typed: the system may tell case apart.
  std::optional<std::string> dir = ctx.sys.directory_path(ctx.typed.drive, ctx.typed.dir);
  if (!dir) return 1;
  // The name whole, not as shown: a long name must find its own archive.
  return findfirst(ctx.sys, *dir, ctx.typed.file + ctx.typed.ext, ff);
}

int walk(const RunContext& ctx, Ffblk& ff) {
  int status = kStatusDone;
  const std::string dir = ctx.sys.directory_path(ctx.typed.drive, ctx.typed.dir).value_or("");
  const std::string field = ctx.recom ? std::string("\0\0", 2) : ctx.cl + ctx.comment;
  MaskParts shown_parts = ctx.shown;
  shown_parts.ext.clear();
  for (int found = 0; found == 0; found = findnext(ff)) {
    shown_parts.file = ff.ff_name;
    std::string cfile = shown_name(strupr(fnmerge(shown_parts)));
    ctx.sys.print((ctx.recom ? "\nRemoving comment from " : "\nAdding comment to ") + cfile + "\r");
    archive::Result result =
        archive::putcomment(ctx.sys, {ctx.sys.join(dir, ff.ff_name), ff.ff_link, field, ctx.dry_run});
    ctx.sys.print(outcome_line(result, cfile));
    status = std::max(status, outcome_status(result.outcome));
  }
  return status;
}

}  // namespace welpo
