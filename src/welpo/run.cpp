// The run sequence and its run-level messages.
#include "welpo/run.h"

#include "comment/comment.h"
#include "comment/datum.h"
#include "welpo/comment_file.h"
#include "welpo/context.h"
#include "welpo/switches.h"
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
  std::string shown() const { return strupr(name); }
  std::string as_read() const { return from_cmnt ? name : strupr(name); }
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

void run(platform::System& sys, const std::vector<std::string>& args) {
  sys.print(kBanner);
  RunContext ctx{sys};
  const bool has_mask = !args.empty(), has_second = args.size() >= 2;

  const Switches first = has_mask ? read_switches(sys, args[0]) : Switches{};
  const Switches second = has_second ? read_switches(sys, args[1]) : Switches{};
  // The text before a switch written onto the mask is the mask: "a.zip/r"
  // takes the comment out of A.ZIP alone.
  std::string typed_mask = first.text;
  if (first.recom && typed_mask.empty()) typed_mask = "*.ZIP";
  ctx.recom = first.recom || second.recom;
  CommentFile cfile;
  if (has_second) cfile.name = args[1];
  if (first.usage || second.usage) {
    sys.print(kUsage);
    return;
  }
  if (first.version || second.version) return;
  if (!has_second) {
    cfile.name = sys.getenv("CMNT").value_or("");
    cfile.from_cmnt = true;
    if (!has_mask) typed_mask = "*";
    if (cfile.name.empty()) {
      sys.print(kNoCmnt);
      return;
    }
  }

  ctx.datum = comment::datum(sys);
  ctx.typed = normalise(typed_mask, Cuts::kNone);
  ctx.shown = normalise(strupr(typed_mask));
  ctx.filemask = fnmerge(ctx.shown);

  const bool comment_found =
      ctx.recom || sys.file_kind(cfile.name) == platform::FileKind::kRegular;
  Ffblk ff;
  const bool archives_found = find_archives(ctx, ff) == 0;
  if (!comment_found || !archives_found) {
    if (!comment_found) sys.print("Error: Comment file " + cfile.shown() + " not found.\n");
    if (!archives_found) sys.print("Error: ZIP file(s) " + ctx.filemask + " not found.\n");
    return;
  }

  if (!ctx.recom && !prepare_comment(ctx, cfile)) return;
  ctx.cl = comment::cl(ctx.comment.size());
  sys.print(ctx.recom ? std::string("Remove comment mode\n")
                      : "Comment file: " + cfile.shown() + " \n");
  // The matches were read when the search above started; the walk goes
  // over them from the first, as a new search would, without listing the
  // directory again.
  walk(ctx, ff);
  sys.print("\nReady\n");
}

}  // namespace welpo
