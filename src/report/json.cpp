// JSON Lines for programs: one object per archive as its update ends, then
// one that closes the run; a run that ends early is one object. Every
// object has "type" and, the last of a run, "status". Field names are part
// of the interface: the manual documents each one, and none changes.
#include <algorithm>

#include "text/json.h"
#include "report/outcome.h"
#include "report/reporter.h"

namespace report {

namespace {

// "name":"text", and where the bytes are no UTF-8, "name_base64" with the
// bytes themselves: the text has U+FFFD in their place.
void add_text(std::string& object, std::string_view name, std::string_view bytes) {
  object += ",\"" + std::string(name) + "\":" + text::json_string(bytes);
  if (!text::valid_utf8(bytes)) {
    object += ",\"" + std::string(name) + "_base64\":\"" + text::base64(bytes) + "\"";
  }
}

// The words of the normal run's lines, without the blanks that lay them out
// on a terminal: one line each, joined by "\n".
std::string message_of(std::string_view text) {
  std::string message;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(' ') - first + 1);
    if (!message.empty()) message += '\n';
    message += line;
  }
  return message;
}

class JsonReporter : public Reporter {
  platform::System& sys_;
  ReportStyle style_;
  int updated_ = 0, unchanged_ = 0, skipped_ = 0, errors_ = 0;

  void emit(std::string object) { sys_.print(object + "}\n"); }

 public:
  JsonReporter(platform::System& sys, const ReportStyle& style) : sys_(sys), style_(style) {}

  void heading(std::string_view) override {}

  void ended(RunEnd why, std::string_view text, int status) override {
    const char* type = why == RunEnd::kUsage ? "usage" : "version";
    std::string object = "{\"type\":\"" + std::string(type) + "\"";
    add_text(object, "message", message_of(text));
    emit(object + ",\"status\":" + std::to_string(status));
  }

  void failed(const RunError& error, int status) override {
    std::string object = "{\"type\":\"error\",\"kind\":\"" + std::string(kind_name(error.kind)) + "\"";
    add_text(object, "message", message_of(error.text));
    if (error.mask) add_text(object, "mask", *error.mask);
    emit(object + ",\"status\":" + std::to_string(status));
  }

  void started(const ArchiveSeen&) override {}

  void finished(const ArchiveSeen& archive, const archive::Result& result,
                const std::string* comment) override {
    const char* outcome = "skipped";
    if (result.outcome == archive::Outcome::kUpdated) {
      outcome = result.unchanged ? "unchanged" : "updated";
      ++(result.unchanged ? unchanged_ : updated_);
    } else if (outcome_is_error(result.outcome)) {
      outcome = "error";
      ++errors_;
    } else {
      ++skipped_;
    }
    // Quiet: what went well is left out, as the lines for people leave it
    // out; in a listing no archive is updated, so each one is told.
    if (style_.quiet && !style_.list && result.outcome == archive::Outcome::kUpdated) return;
    std::string object = archive.directory ? "{\"type\":\"directory\"" : "{\"type\":\"archive\"";
    add_text(object, "path", archive.path);
    object += ",\"outcome\":\"" + std::string(outcome) + "\"";
    const std::string reason = outcome_reason(result);
    if (reason.empty()) {
      object += ",\"reason\":null";
    } else {
      add_text(object, "reason", reason);
    }
    object += ",\"status\":" + std::to_string(outcome_status(result.outcome));
    if (style_.list) {
      if (comment) {
        add_text(object, "comment", *comment);
      } else {
        object += ",\"comment\":null";
      }
    }
    emit(object);
  }

  void ready(int status) override {
    emit("{\"type\":\"summary\",\"dry_run\":" + std::string(style_.dry_run ? "true" : "false") +
         ",\"list\":" + (style_.list ? "true" : "false") + ",\"updated\":" +
         std::to_string(updated_) + ",\"unchanged\":" + std::to_string(unchanged_) +
         ",\"skipped\":" + std::to_string(skipped_) + ",\"error\":" + std::to_string(errors_) +
         ",\"status\":" + std::to_string(status));
  }
};

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kArchivesNotFound: return "archives_not_found";
    case ErrorKind::kCommentFileNotFound: return "comment_file_not_found";
    case ErrorKind::kCommentFileUnreadable: return "comment_file_unreadable";
    case ErrorKind::kCommentFileTooLarge: return "comment_file_too_large";
    case ErrorKind::kCommentFileSignature: return "comment_file_signature";
    case ErrorKind::kCommentFileEmpty: return "comment_file_empty";
    case ErrorKind::kNoCommentFile: return "no_comment_file";
    case ErrorKind::kBadJobs: return "bad_jobs";
    case ErrorKind::kUnknownOption: return "unknown_option";
    case ErrorKind::kTooManyArguments: return "too_many_arguments";
  }
  return "";
}

std::unique_ptr<Reporter> json_reporter(platform::System& sys, const ReportStyle& style) {
  return std::make_unique<JsonReporter>(sys, style);
}

}  // namespace report
