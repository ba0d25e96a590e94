// The run sequence and its run-level messages.
#include "welpo/run.h"

#include <algorithm>
#include <memory>
#include <optional>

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

using report::ErrorKind;
using report::RunEnd;
using report::RunError;
using report::ReportStyle;
using report::Reporter;
using report::kStatusDone;
using report::kStatusNotStarted;
using report::kStatusSkipped;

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
bool prepare_comment(RunContext& ctx, const CommentFile& cfile, bool verbatim) {
  std::string bytes;
  const ReadResult read = cfile.is_stdin() ? read_comment_stdin(ctx.sys, bytes)
                                           : read_comment_file(ctx.sys, cfile.name, bytes);
  auto refuse = [&ctx](ErrorKind kind, const std::string& line) {
    ctx.report->failed({kind, line}, kStatusNotStarted);
    return false;
  };
  switch (read.status) {
    case ReadStatus::kTooLarge:
      return refuse(ErrorKind::kCommentFileTooLarge, "Error: Commentfile " + cfile.as_read() + " too large\n");
    case ReadStatus::kUnreadable:
      return refuse(ErrorKind::kCommentFileUnreadable, "Error: Comment file " + cfile.as_read() +
                                                           " cannot be read: " + read.error.text() + "\n");
    case ReadStatus::kEmpty:
      return refuse(ErrorKind::kCommentFileEmpty, "Error: Comment file " + cfile.as_read() + " is empty\n");
    case ReadStatus::kOk:
      break;
  }
  // As given, the bytes are the comment: a URL longer than a line piece, or
  // CR LF line ends, stay as they were written.
  ctx.comment = verbatim ? bytes : comment::comment_from_file_bytes(bytes);
  comment::instr(ctx.comment, comment::kPlaceholder, ctx.datum);
  // The comment is checked as it will be written. The file's own bytes are
  // checked too: the text rules cut a ZIP archive handed over as the comment
  // file (a shell-expanded *.zip puts one there) at its first zero byte and
  // mostly lose its signature, but what is left is no comment either.
  if (comment::holds_end_signature(ctx.comment) || comment::holds_end_signature(bytes)) {
    return refuse(ErrorKind::kCommentFileSignature,
                  "Error: Commentfile " + cfile.as_read() + " holds a ZIP end record signature\n");
  }
  return true;
}

std::unique_ptr<Reporter> reporter_for(platform::System& sys, const Invocation& inv) {
  const ReportStyle style{inv.recom, inv.dry_run, inv.list, inv.quiet};
  return inv.json ? json_reporter(sys, style) : text_reporter(sys, style);
}

// The runs that end before anything is searched: the banner alone, the
// usage text, and the refusals of the command line and the environment.
// Their status, or nothing where the run goes on.
std::optional<int> end_early(Reporter& report, const Invocation& inv) {
  // --version asks for the banner alone; any other run that is a dry one
  // says so first, before the usage text and the CMNT lines too.
  if (inv.ask == Ask::kVersion) {
    report.ended(RunEnd::kVersion, kBanner, kStatusDone);
    return kStatusDone;
  }
  report.heading(kBanner);
  if (inv.dry_run) report.heading("Dry run: no archive is changed\n");
  auto refuse = [&report](ErrorKind kind, std::string text) {
    report.failed({kind, std::move(text)}, kStatusNotStarted);
    return kStatusNotStarted;
  };
  switch (inv.ask) {
    case Ask::kUsage:
      report.ended(RunEnd::kUsage, kUsage, kStatusDone);
      return kStatusDone;
    case Ask::kHelp:
      report.ended(RunEnd::kUsage, std::string(kUsage) + "\nOptions:\n" + option_lines(), kStatusDone);
      return kStatusDone;
    case Ask::kNoCmnt:
      return refuse(ErrorKind::kNoCommentFile, std::string(kNoCmnt));
    case Ask::kBadJobs:
      return refuse(ErrorKind::kBadJobs, "Error: WELPO_JOBS must be a number from 1 to 1024\n");
    case Ask::kUnknownOption:
      return refuse(ErrorKind::kUnknownOption, "Error: unknown option " + shown_name(inv.unknown_option) +
                                                   " (welpo --help lists them)\n");
    case Ask::kTooManyArguments:
      return refuse(ErrorKind::kTooManyArguments,
                    "Error: more than two arguments: quote a mask that holds * or ? "
                    "(welpo '*.zip' note.txt)\n");
    case Ask::kVersion:
    case Ask::kRun:
      break;
  }
  return std::nullopt;
}

RunContext make_context(platform::System& sys, const Invocation& inv, Reporter& report) {
  RunContext ctx{sys};
  ctx.recom = inv.recom;
  ctx.dry_run = inv.dry_run;
  ctx.list = inv.list;
  ctx.recursive = inv.recursive;
  ctx.jobs = inv.jobs;
  ctx.report = &report;
  ctx.datum = comment::datum(sys);
  return ctx;
}

RunError not_found(const MaskSearch& mask) {
  return {ErrorKind::kArchivesNotFound,
          "Error: ZIP file(s) " + shown_name(mask.filemask) + " not found.\n" + mask.unreadable,
          &mask.typed};
}

// Searches for the comment file and the archives of every mask, and reports
// what is missing. False when the run must end there: its lines have been
// printed. A listing goes on where any of its masks found an archive.
bool find_all(RunContext& ctx, const Invocation& inv, const CommentFile& cfile,
              std::vector<MaskSearch>& masks) {
  const bool reads_comment = !ctx.recom && !ctx.list;
  // Standard input is read before anything is searched: it can be read
  // only once, and a refused comment ends the run before any search.
  if (reads_comment && cfile.is_stdin() && !prepare_comment(ctx, cfile, inv.verbatim)) return false;
  const bool comment_found = !reads_comment || cfile.is_stdin() ||
                             ctx.sys.file_kind(cfile.name) == platform::FileKind::kRegular;
  const std::vector<std::string> typed =
      inv.list_masks.empty() ? std::vector<std::string>{inv.typed_mask} : inv.list_masks;
  bool any_found = false;
  ReadDirectories read;
  for (const std::string& mask : typed) {
    masks.push_back(find_archives(ctx, mask, typed.size() > 1 ? &read : nullptr));
    any_found = any_found || masks.back().found;
  }
  if (!comment_found || !any_found) {
    // Both missing is one error, as it is one refusal: named by the
    // comment file's line, which comes first, and still naming the mask.
    RunError error{ErrorKind::kCommentFileNotFound, ""};
    if (!comment_found) error.text = "Error: Comment file " + cfile.shown() + " not found.\n";
    for (const MaskSearch& mask : masks) {
      if (mask.found) continue;
      const RunError missing = not_found(mask);
      if (comment_found) {
        ctx.report->failed(missing, kStatusNotStarted);
      } else {
        error.text += missing.text;
        error.mask = missing.mask;
      }
    }
    if (!comment_found) ctx.report->failed(error, kStatusNotStarted);
    return false;
  }
  return !reads_comment || cfile.is_stdin() || prepare_comment(ctx, cfile, inv.verbatim);
}

// The walk over every mask in turn; a listing's mask that found nothing
// prints its not-found line in its place.
int walk_all(RunContext& ctx, const CommentFile& cfile, std::vector<MaskSearch>& masks) {
  ctx.cl = comment::cl(ctx.comment.size());
  // A listing shows comments and has no mode to tell.
  if (!ctx.list) {
    ctx.report->heading(ctx.recom ? std::string("Remove comment mode\n")
                                  : "Comment file: " + cfile.shown() + " \n");
  }
  int status = kStatusDone;
  for (MaskSearch& mask : masks) {
    if (!mask.found) {
      ctx.report->failed(not_found(mask), kStatusSkipped);
      status = std::max(status, kStatusSkipped);
      continue;
    }
    // The search stands at its first archive; the walk begins with its
    // first item, without reading the directory again.
    status = std::max(status, walk(ctx, mask));
    mask.search.reset();
  }
  ctx.report->ready(status);
  return status;
}

}  // namespace

int run(platform::System& sys, const std::vector<std::string>& args) {
  const Invocation inv = settle(args, environment(sys));
  const std::unique_ptr<Reporter> report = reporter_for(sys, inv);
  if (const std::optional<int> status = end_early(*report, inv)) return *status;
  RunContext ctx = make_context(sys, inv, *report);
  const CommentFile cfile{inv.cfile, inv.cfile_from_cmnt};
  std::vector<MaskSearch> masks;
  if (!find_all(ctx, inv, cfile, masks)) return kStatusNotStarted;
  return walk_all(ctx, cfile, masks);
}

}  // namespace welpo
