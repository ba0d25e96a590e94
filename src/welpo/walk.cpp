// The archive walk and the per-archive messages.
#include "welpo/walk.h"

#include <algorithm>
#include <optional>

#include "archive/putcomment.h"
#include "batch/batch.h"
#include "report/outcome.h"
#include "welpo/read_comment.h"

namespace welpo {

using report::ArchiveSeen;
using report::kStatusDone;

int find_archives(const RunContext& ctx, Ffblk& ff) {
  // The directory in the letter case typed: the system may tell case apart.
  std::optional<std::string> dir = ctx.sys.directory_path(ctx.typed.drive, ctx.typed.dir);
  if (!dir) return 1;
  // The name whole, not as shown: a long name must find its own archive.
  return findfirst(ctx.sys, *dir, ctx.patterns, ff);
}

int walk(const RunContext& ctx, Ffblk& ff) {
  const std::string field = ctx.recom ? std::string("\0\0", 2) : ctx.cl + ctx.comment;
  MaskParts shown_parts = ctx.shown;
  shown_parts.ext.clear();
  // The search stands at its first match; the walk takes that one and
  // every one after it.
  const std::size_t first = ff.next > 0 ? ff.next - 1 : ff.size();
  auto cfile = [&](std::size_t i) {
    shown_parts.file = ff.name(first + i);
    return shown_name(strupr(fnmerge(shown_parts)));
  };

  // A signal, or Ctrl+C, from here on lets the archives in flight finish and
  // print their lines; then it ends the run, and no archive after them has
  // been touched.
  platform::NotedInterruptions interruptions;
  int status = kStatusDone;
  ArchiveSeen seen;  // the archive being reported, between its two lines
  CommentsInFlight comments;  // a listing's, from the worker that read one to its report
  batch::Batch tasks;
  tasks.sys = &ctx.sys;
  tasks.count = ff.size() - first;
  tasks.jobs = ctx.jobs;
  // Held open for the walk: each archive is opened by its name in it, and
  // the directory's own path is not looked up again for every one.
  platform::File directory;
  ctx.sys.open_directory(ff.dir, directory);
  tasks.work = [&](std::size_t i, const batch::TaskHooks& hooks) {
    const std::string_view name = ff.name(first + i);
    archive::Request request{ctx.sys.join(ff.dir, std::string(name)), ff.link(first + i), field,
                             ctx.dry_run, &directory, name};
    // Which file it is comes from the open file: a listing may give every
    // entry the same placeholder number (FUSE file systems on libfuse's
    // path interface), or none at all (Windows).
    if (hooks.opened) {
      request.opened = [&](const platform::FileInfo& info) {
        hooks.opened(batch::FileIdentity{info.device, info.inode});
      };
    }
    request.settled = hooks.settled;
    return ctx.list ? comments.read(ctx.sys, request, i) : archive::putcomment(ctx.sys, request);
  };
  tasks.started = [&](std::size_t i) {
    seen = {cfile(i), ctx.sys.join(ff.dir, std::string(ff.name(first + i)))};
    ctx.report->started(seen);
  };
  tasks.finished = [&](std::size_t i, const archive::Result& result) {
    const std::optional<std::string> comment = comments.take(i);
    ctx.report->finished(seen, result, comment ? &*comment : nullptr);
    status = std::max(status, report::outcome_status(result.outcome));
  };
  tasks.stop = [&] { return interruptions.noted(); };
  batch::run_batch(tasks);
  interruptions.take_effect();
  return status;
}

}  // namespace welpo
