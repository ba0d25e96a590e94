// The run sequence and its run-level messages.
#include "welpo/run.h"

#include "comment/comment.h"
#include "comment/datum.h"
#include "welpo/comment_file.h"
#include "welpo/context.h"
#include "welpo/outcome.h"
#include "welpo/settle.h"
#include "welpo/walk.h"

namespace welpo {

namespace {

constexpr std::string_view kBanner = "\nWelpo v2.00\n\n";
constexpr std::string_view kUsage =
    "Usage: WELPO [zipfilemask] [commentfile] to ad comment to file(s)\n"
    "       WELPO [zipfilemask] /r to remove comment from file(s)\n";
constexpr std::string_view kNoCmnt =
    "                No comment file found in environment!\n\n"
    "You should either set the environment with SET CMNT=[commentfile]\n"
    "or type WELPO /? to see more info.\n\n";

// The comment file's name as given, and as the messages show it.
struct CommentFile {
  std::string name;         // opened by this, exactly as typed or set
  bool from_cmnt = false;   // shown unchanged in read errors and refusals when set by CMNT
  // Control bytes as "?": a name must not drive the terminal.
  std::string shown() const { return shown_name(strupr(name)); }
  std::string as_read() const { return shown_name(from_cmnt ? name : strupr(name)); }
};

// Reads and prepares the comment. False when the run must end: the reason
// has been printed.
bool prepare_comment(RunContext& ctx, const CommentFile& cfile) {
  std::string bytes;
  ReadResult read = read_comment_file(ctx.sys, cfile.name, bytes);
  if (read.status == ReadStatus::kTooLarge) {
    ctx.sys.print("Error: Commentfile " + cfile.as_read() + " too large\n");
    return false;
  }
  if (read.status == ReadStatus::kUnreadable) {
    ctx.sys.print("Error: Comment file " + cfile.as_read() + " cannot be read: " +
                  read.error.text() + "\n");
    return false;
  }
  ctx.comment = comment::comment_from_file_bytes(bytes);
  comment::instr(ctx.comment, comment::kPlaceholder, ctx.datum);
  // The comment is checked as it will be written. The file's own bytes are
  // checked too: the text rules cut a ZIP archive handed over as the comment
  // file (a shell-expanded *.zip puts one there) at its first zero byte and
  // mostly lose its signature, but what is left is no comment either.
  if (comment::holds_end_signature(ctx.comment) || comment::holds_end_signature(bytes)) {
    ctx.sys.print("Error: Commentfile " + cfile.as_read() + " holds a ZIP end record signature\n");
    return false;
  }
  return true;
}

}  // namespace

int run(platform::System& sys, const std::vector<std::string>& args) {
  sys.print(kBanner);
  const Invocation inv = settle(args, environment(sys));
  // --version asks for the banner alone; any other run that is a dry one
  // says so first, before the usage text and the CMNT lines too.
  if (inv.ask == Ask::kVersion) return kStatusDone;
  if (inv.dry_run) sys.print("Dry run: no archive is changed\n");
  switch (inv.ask) {
    case Ask::kUsage:
      sys.print(kUsage);
      return kStatusDone;
    case Ask::kNoCmnt:
      sys.print(kNoCmnt);
      return kStatusNotStarted;
    case Ask::kBadJobs:
      sys.print("Error: WELPO_JOBS must be a number from 1 to 1024\n");
      return kStatusNotStarted;
    case Ask::kVersion:
    case Ask::kRun:
      break;
  }

  RunContext ctx{sys};
  ctx.recom = inv.recom;
  ctx.dry_run = inv.dry_run;
  ctx.jobs = inv.jobs;
  const CommentFile cfile{inv.cfile, inv.cfile_from_cmnt};
  ctx.datum = comment::datum(sys);
  ctx.typed = normalise(inv.typed_mask, Cuts::kNone);
  ctx.shown = normalise(strupr(inv.typed_mask));
  ctx.filemask = fnmerge(ctx.shown);

  const bool comment_found =
      ctx.recom || sys.file_kind(cfile.name) == platform::FileKind::kRegular;
  Ffblk ff;
  const bool archives_found = find_archives(ctx, ff) == 0;
  if (!comment_found || !archives_found) {
    if (!comment_found) sys.print("Error: Comment file " + cfile.shown() + " not found.\n");
    if (!archives_found) {
      sys.print("Error: ZIP file(s) " + shown_name(ctx.filemask) + " not found.\n");
    }
    return kStatusNotStarted;
  }

  if (!ctx.recom && !prepare_comment(ctx, cfile)) return kStatusNotStarted;
  ctx.cl = comment::cl(ctx.comment.size());
  sys.print(ctx.recom ? std::string("Remove comment mode\n")
                      : "Comment file: " + cfile.shown() + " \n");
  // The matches were read when the search above started; the walk goes
  // over them from the first, as a new search would, without listing the
  // directory again.
  const int status = walk(ctx, ff);
  sys.print("\nReady\n");
  return status;
}

}  // namespace welpo
