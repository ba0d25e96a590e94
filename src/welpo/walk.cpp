// The archive walk and the per-archive messages.
#include "welpo/walk.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "archive/putcomment.h"
#include "batch/batch.h"
#include "report/outcome.h"
#include "welpo/read_comment.h"

namespace welpo {

using report::ArchiveSeen;
using report::kStatusDone;

namespace {

// The first directory of the search that could not be read, told after the
// not-found line: without it the line reads as if the tree held nothing.
std::string unreadable_line(const std::string& shown, const platform::Error& error) {
  return "Error: the directory " + shown_name(shown) + " cannot be read: " + error.text() + "\n";
}

std::string shown_in(const MaskParts& shown, const std::string& below) {
  MaskParts parts = shown;
  parts.file = below;
  return strupr(fnmerge(parts));
}

}  // namespace

MaskSearch find_archives(const RunContext& ctx, const std::string& typed_mask,
                         ReadDirectories* read) {
  MaskSearch mask;
  mask.typed = typed_mask;
  mask.shown = normalise(strupr(typed_mask));
  mask.filemask = fnmerge(mask.shown);
  mask.shown.file.clear();
  mask.shown.ext.clear();
  // The directory in the letter case typed: the system may tell case apart.
  const MaskParts typed = normalise(typed_mask, Cuts::kNone);
  const std::optional<std::string> dir = ctx.sys.directory_path(typed.drive, typed.dir);
  if (!dir) return mask;
  // The name whole, not as shown: a long name must find its own archive.
  const SearchPatterns patterns = search_patterns(typed_mask);
  // The directories below the mask's are shown with the separator its own
  // ends in (RELEASES/V2/APP.ZIP, RELEASES\V2\APP.ZIP), else the system's.
  const char last = mask.shown.dir.empty() ? '\0' : mask.shown.dir.back();
  const std::string separator =
      last == '/' || last == '\\' ? std::string(1, last) : ctx.sys.join("x", "").substr(1);
  std::shared_ptr<const Entries> entries;
  if (read && !ctx.recursive) {
    std::shared_ptr<const Entries>& held = (*read)[*dir];
    if (!held) held = std::make_shared<const Entries>(read_entries(ctx.sys, *dir));
    entries = held;
  }
  std::optional<Found> first_unreadable;
  auto search = [&](const std::vector<std::string>& names) {
    mask.search = std::make_unique<TreeSearch>(ctx.sys, *dir, names, ctx.recursive, separator, entries);
    for (std::size_t i = 0;; ++i) {
      std::optional<Found> item = mask.search->at(i);
      if (!item) return false;
      if (!item->directory()) return true;
      if (!first_unreadable) first_unreadable = item;
    }
  };
  mask.found = search(patterns.first) || (!patterns.otherwise.empty() && search(patterns.otherwise));
  if (mask.found) return mask;
  const platform::Error& root = mask.search->root_error();
  // A directory that is not there is only missing.
  const std::string listed = dir->empty() ? "." : *dir;
  if (root && ctx.sys.file_kind(listed) == platform::FileKind::kDirectory) {
    std::string shown = shown_in(mask.shown, "");
    mask.unreadable = unreadable_line(shown.empty() ? "." : shown, root);
  } else if (first_unreadable) {
    mask.unreadable = unreadable_line(shown_in(mask.shown, first_unreadable->listing->below),
                                      first_unreadable->listing->ff.error);
  }
  return mask;
}

int walk(const RunContext& ctx, MaskSearch& mask) {
  TreeSearch& search = *mask.search;
  const std::string field = ctx.recom ? std::string("\0\0", 2) : ctx.cl + ctx.comment;
  auto seen_of = [&](const Found& found) {
    const Listing& l = *found.listing;
    if (found.directory()) {
      return ArchiveSeen{shown_name(shown_in(mask.shown, l.below)), l.ff.dir, true};
    }
    const std::string name(l.ff.name(found.index));
    return ArchiveSeen{shown_name(shown_in(mask.shown, l.below + strupr(name))),
                       ctx.sys.join(l.ff.dir, name)};
  };

  // A signal, or Ctrl+C, from here on lets the archives in flight finish and
  // print their lines; then it ends the run, and no archive after them has
  // been touched.
  platform::NotedInterruptions interruptions;
  int status = kStatusDone;
  std::optional<ArchiveSeen> seen;  // the item being reported, between its two lines
  CommentsInFlight comments;  // a listing's, from the worker that read one to its report
  batch::Batch tasks;
  tasks.sys = &ctx.sys;
  // A tree not read to its end yet, or a directory whose looks are still
  // out, is a stream: the batch hands out items until the search has none
  // at the number asked for. Updating thus begins while the tree is still
  // being read (or looked at), and archives of many
  // directories are in flight at once, in one batch, whose level and
  // order rules see the whole run. An item asked for past the end is
  // nothing, and reports nothing.
  const bool counted = search.done();
  tasks.count = counted ? search.read() : SIZE_MAX;
  tasks.jobs = ctx.jobs;
  std::atomic<std::size_t> begun{0};  // items that work() has been asked for, at least
  auto hold_open = [&ctx](Listing& listing) {
    HeldDirectory& held = *listing.held;
    std::call_once(held.opening, [&] { ctx.sys.open_directory(listing.ff.dir, held.handle); });
  };
  // The first directory is opened here, before a worker starts: a new
  // thread's first allocation opens a file of the system's for a moment,
  // and where descriptors are that scarce the directory would find none
  // and every archive be opened by its whole path instead.
  if (const std::optional<Found> first = search.at(0); first && !first->directory()) {
    hold_open(*first->listing);
  }
  tasks.work = [&](std::size_t i, const batch::TaskHooks& hooks) {
    for (std::size_t at = begun.load(); at < i + 1 && !begun.compare_exchange_weak(at, i + 1);) {
    }
    const std::optional<Found> found = search.at(i);
    if (!found) return archive::Result{};
    Listing& listing = *found->listing;
    if (found->directory()) return archive::Result{archive::Outcome::kCannotRead, listing.ff.error};
    // Held open while its archives are in flight: each is opened by its
    // name in it, and the directory's own path is not looked up again for
    // every one.
    hold_open(listing);
    const std::string name(listing.ff.name(found->index));
    archive::Request request{ctx.sys.join(listing.ff.dir, name), listing.ff.link(found->index),
                             field, ctx.dry_run, &listing.held->handle, name};
    // Which file it is comes from the open file: a listing may give every
    // entry the same placeholder number (FUSE file systems on libfuse's
    // path interface), or none at all (Windows).
    if (hooks.opened) {
      request.opened = [&](const platform::FileInfo& info, bool far) {
        hooks.opened(batch::FileIdentity{info.device, info.inode}, far);
      };
    }
    request.settled = hooks.settled;
    if (hooks.opening) hooks.opening();
    return ctx.list ? comments.read(ctx.sys, request, i) : archive::putcomment(ctx.sys, request);
  };
  tasks.started = [&](std::size_t i) {
    const std::optional<Found> found = search.at(i);
    seen.reset();
    if (!found) return;
    seen = seen_of(*found);
    ctx.report->started(*seen);
  };
  tasks.finished = [&](std::size_t i, const archive::Result& result) {
    const std::optional<std::string> comment = comments.take(i);
    if (!seen) return;
    ctx.report->finished(*seen, result, comment ? &*comment : nullptr);
    status = std::max(status, report::outcome_status(result.outcome));
    search.release_below(i + 1);
  };
  // Asked before a task is handed out, and perhaps answered only after
  // later tasks have been reported and released: whether the item exists,
  // not whether it is still held.
  tasks.stop = [&] { return interruptions.noted() || (!counted && !search.has(begun.load())); };
  batch::run_batch(tasks);
  interruptions.take_effect();
  return status;
}

}  // namespace welpo
