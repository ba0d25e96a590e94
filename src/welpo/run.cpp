// The run sequence and its run-level messages.
#include "welpo/run.h"

#include <memory>

#include "comment/comment.h"
#include "comment/datum.h"
#include "welpo/comment_file.h"
#include "welpo/context.h"
#include "welpo/options.h"
#include "report/outcome.h"
#include "report/reporter.h"
#include "welpo/settle.h"
#include "welpo/walk.h"

namespace welpo {

using report::RunEnd;
using report::ReportStyle;
using report::Reporter;
using report::kStatusDone;
using report::kStatusNotStarted;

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
  // "-" as the second argument: the comment comes down a pipe.
  bool is_stdin() const { return !from_cmnt && name == "-"; }
};

// Reads and prepares the comment. False when the run must end: the reason
// has been reported.
bool prepare_comment(RunContext& ctx, const CommentFile& cfile) {
  std::string bytes;
  const ReadResult read = cfile.is_stdin() ? read_comment_stdin(ctx.sys, bytes)
                                           : read_comment_file(ctx.sys, cfile.name, bytes);
  auto refuse = [&ctx](const std::string& line) {
    ctx.report->ended(RunEnd::kError, line, kStatusNotStarted);
    return false;
  };
  if (read.status == ReadStatus::kTooLarge) {
    return refuse("Error: Commentfile " + cfile.as_read() + " too large\n");
  }
  if (read.status == ReadStatus::kEmpty) {
    return refuse("Error: Comment file " + cfile.as_read() + " is empty\n");
  }
  if (read.status == ReadStatus::kUnreadable) {
    return refuse("Error: Comment file " + cfile.as_read() + " cannot be read: " +
                  read.error.text() + "\n");
  }
  ctx.comment = comment::comment_from_file_bytes(bytes);
  comment::instr(ctx.comment, comment::kPlaceholder, ctx.datum);
  // The comment is checked as it will be written. The file's own bytes are
  // checked too: the text rules cut a ZIP archive handed over as the comment
  // file (a shell-expanded *.zip puts one there) at its first zero byte and
  // mostly lose its signature, but what is left is no comment either.
  if (comment::holds_end_signature(ctx.comment) || comment::holds_end_signature(bytes)) {
    return refuse("Error: Commentfile " + cfile.as_read() + " holds a ZIP end record signature\n");
  }
  return true;
}

std::unique_ptr<Reporter> reporter_for(platform::System& sys, const Invocation& inv) {
  const ReportStyle style{inv.recom, inv.dry_run, inv.list, inv.quiet};
  return inv.json ? json_reporter(sys, style) : text_reporter(sys, style);
}

}  // namespace

int run(platform::System& sys, const std::vector<std::string>& args) {
  const Invocation inv = settle(args, environment(sys));
  const std::unique_ptr<Reporter> report = reporter_for(sys, inv);
  // --version asks for the banner alone; any other run that is a dry one
  // says so first, before the usage text and the CMNT lines too.
  if (inv.ask == Ask::kVersion) {
    report->ended(RunEnd::kVersion, kBanner, kStatusDone);
    return kStatusDone;
  }
  report->heading(kBanner);
  if (inv.dry_run) report->heading("Dry run: no archive is changed\n");
  switch (inv.ask) {
    case Ask::kUsage:
      report->ended(RunEnd::kUsage, kUsage, kStatusDone);
      return kStatusDone;
    case Ask::kHelp:
      report->ended(RunEnd::kUsage, std::string(kUsage) + "\nOptions:\n" + option_lines(), kStatusDone);
      return kStatusDone;
    case Ask::kNoCmnt:
      report->ended(RunEnd::kError, kNoCmnt, kStatusNotStarted);
      return kStatusNotStarted;
    case Ask::kBadJobs:
      report->ended(RunEnd::kError, "Error: WELPO_JOBS must be a number from 1 to 1024\n",
                    kStatusNotStarted);
      return kStatusNotStarted;
    case Ask::kUnknownOption:
      report->ended(RunEnd::kError,
                    "Error: unknown option " + shown_name(inv.unknown_option) +
                        " (welpo --help lists them)\n",
                    kStatusNotStarted);
      return kStatusNotStarted;
    case Ask::kTooManyArguments:
      report->ended(RunEnd::kError,
                    "Error: more than two arguments: quote a mask that holds * or ? "
                    "(welpo '*.zip' note.txt)\n",
                    kStatusNotStarted);
      return kStatusNotStarted;
    case Ask::kVersion:
    case Ask::kRun:
      break;
  }

  RunContext ctx{sys};
  ctx.recom = inv.recom;
  ctx.dry_run = inv.dry_run;
  ctx.list = inv.list;
  ctx.jobs = inv.jobs;
  ctx.report = report.get();
  const CommentFile cfile{inv.cfile, inv.cfile_from_cmnt};
  const bool reads_comment = !ctx.recom && !ctx.list;
  ctx.datum = comment::datum(sys);
  ctx.typed = normalise(inv.typed_mask, Cuts::kNone);
  ctx.patterns = search_patterns(inv.typed_mask);
  ctx.shown = normalise(strupr(inv.typed_mask));
  ctx.filemask = fnmerge(ctx.shown);

  // Standard input is read before anything is searched: it can be read
  // only once, and a refused comment ends the run before any search.
  if (reads_comment && cfile.is_stdin() && !prepare_comment(ctx, cfile)) {
    return kStatusNotStarted;
  }
  const bool comment_found = !reads_comment || cfile.is_stdin() ||
                             sys.file_kind(cfile.name) == platform::FileKind::kRegular;
  Ffblk ff;
  const bool archives_found = find_archives(ctx, ff) == 0;
  if (!comment_found || !archives_found) {
    std::string lines;
    if (!comment_found) lines += "Error: Comment file " + cfile.shown() + " not found.\n";
    if (!archives_found) lines += "Error: ZIP file(s) " + shown_name(ctx.filemask) + " not found.\n";
    report->ended(RunEnd::kError, lines, kStatusNotStarted);
    return kStatusNotStarted;
  }

  if (reads_comment && !cfile.is_stdin() && !prepare_comment(ctx, cfile)) {
    return kStatusNotStarted;
  }
  ctx.cl = comment::cl(ctx.comment.size());
  // A listing shows comments and has no mode to tell.
  if (!ctx.list) {
    report->heading(ctx.recom ? std::string("Remove comment mode\n")
                              : "Comment file: " + cfile.shown() + " \n");
  }
  // The matches were read when the search above started; the walk goes
  // over them from the first, as a new search would, without listing the
  // directory again.
  const int status = walk(ctx, ff);
  report->ready(status);
  return status;
}

}  // namespace welpo
