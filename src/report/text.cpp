// The lines people read: the normal run, the quiet run and the listing.
#include "report/reporter.h"

#include "report/listing.h"
#include "report/outcome.h"

namespace report {

namespace {

class TextReporter : public Reporter {
  platform::System& sys_;
  ReportStyle style_;
  bool line_open_ = false;  // a quiet run's last line ends in "\r" so far

  std::string progress(const ArchiveSeen& archive) const {
    if (style_.list) return "\nComment of " + archive.shown + ":\n";
    return (style_.recom ? "\nRemoving comment from " : "\nAdding comment to ") + archive.shown +
           "\r";
  }

 public:
  TextReporter(platform::System& sys, const ReportStyle& style) : sys_(sys), style_(style) {}

  void heading(std::string_view text) override {
    if (!style_.quiet) sys_.print(text);
  }
  void ended(RunEnd, std::string_view text, int) override { sys_.print(text); }
  void failed(const RunError& error, int) override { sys_.print(error.text); }

  // A quiet run cannot know yet whether the archive will be worth a line;
  // it prints the progress text with the outcome, once that is known.
  void started(const ArchiveSeen& archive) override {
    if (!style_.quiet && !archive.directory) sys_.print(progress(archive));
  }

  void finished(const ArchiveSeen& archive, const archive::Result& result,
                const std::string* comment) override {
    std::string line;
    if (archive.directory) {
      // No progress line goes before it: a line of its own, begun as one,
      // so that it does not overwrite the archive before it.
      line = "\n" + outcome_line(result, archive.shown);
      if (style_.list) line.back() = '\n';
      line_open_ = line.back() == '\r';
      sys_.print(line);
      return;
    }
    if (comment) {
      line = listing_lines(*comment);
    } else {
      line = outcome_line(result, archive.shown);
      // A listing shows the skip on a line of its own, under the name.
      if (style_.list && !line.empty() && line.back() == '\r') line.back() = '\n';
    }
    if (style_.quiet) {
      // Every archive of a listing is one that was not updated.
      if (line.empty() && !style_.list) return;
      line.insert(0, progress(archive));
      line_open_ = line.back() == '\r';
    }
    sys_.print(line);
  }

  void ready(int) override {
    if (!style_.quiet) sys_.print("\nReady\n");
    // Without "Ready" under it, a line left open would be overwritten by
    // whatever the terminal shows next, the shell's prompt included.
    if (style_.quiet && line_open_) sys_.print("\n");
  }
};

}  // namespace

std::unique_ptr<Reporter> text_reporter(platform::System& sys, const ReportStyle& style) {
  return std::make_unique<TextReporter>(sys, style);
}

}  // namespace report
