// How a run tells what it does: lines for people (in full or quiet), or
// JSON Lines for programs. The run and the walk say what happened; the
// reporter alone decides what is printed of it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "archive/putcomment.h"
#include "platform/system.h"

namespace report {

// One archive of the walk, or a directory of it that could not be read.
struct ArchiveSeen {
  std::string shown;  // as the lines show it: upper case, control bytes as "?"
  std::string path;   // as opened: the directory as typed, the name as it holds it
  bool directory = false;  // shown with its separator at the end
};

// Why a run ends before its walk, short of an error.
enum class RunEnd { kUsage, kVersion };

// What a script tells run-level errors apart by; the names never change
// once released.
enum class ErrorKind {
  kArchivesNotFound,
  kCommentFileNotFound,
  kCommentFileUnreadable,
  kCommentFileTooLarge,
  kCommentFileSignature,
  kCommentFileEmpty,
  kNoCommentFile,
  kBadJobs,
  kUnknownOption,
  kTooManyArguments,
};
std::string_view kind_name(ErrorKind kind);

// A run-level error: its lines, and for programs its kind and, where it
// is about a mask, the mask as typed.
struct RunError {
  ErrorKind kind;
  std::string text;
  const std::string* mask = nullptr;
};

struct ReportStyle {
  bool recom = false;    // remove mode: the progress line says so
  bool dry_run = false;
  bool list = false;     // the archives' comments are shown, none changed
  bool quiet = false;    // only what went wrong
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // The banner, the dry-run line, the mode line: what the run is.
  virtual void heading(std::string_view text) = 0;
  // The run ends here with `status`, after `text` (the usage text or the
  // banner alone).
  virtual void ended(RunEnd why, std::string_view text, int status) = 0;
  // A run-level error, which ends the run unless it is a listing's mask
  // that found nothing: the listing goes on with the next mask.
  virtual void failed(const RunError& error, int status) = 0;
  // An archive's turn has come, once every one before it has finished.
  virtual void started(const ArchiveSeen& archive) = 0;
  // Its update has ended; `comment` is what it holds, in a listing that
  // could read it, else null.
  virtual void finished(const ArchiveSeen& archive, const archive::Result& result,
                        const std::string* comment) = 0;
  // The walk is over; the run ends with `status`.
  virtual void ready(int status) = 0;
};

std::unique_ptr<Reporter> text_reporter(platform::System& sys, const ReportStyle& style);
// One JSON object per line, UTF-8 whatever the names are (see report_json.cpp).
std::unique_ptr<Reporter> json_reporter(platform::System& sys, const ReportStyle& style);

}  // namespace report
