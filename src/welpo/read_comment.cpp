// The comments of a listing, held from the worker that read one to its report.
#include "welpo/read_comment.h"

namespace welpo {

archive::Result CommentsInFlight::read(platform::System& sys, const archive::Request& request,
                                       std::size_t i) {
  // Kept before the result is handed over: the report may take it at once.
  std::string comment;
  archive::Request reading = request;
  reading.settled = [&](const archive::Result& result) {
    if (result.unchanged) {
      std::lock_guard<std::mutex> hold(mutex_);
      held_[i] = std::move(comment);
    }
    if (request.settled) request.settled(result);
  };
  return archive::readcomment(sys, reading, comment);
}

std::optional<std::string> CommentsInFlight::take(std::size_t i) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = held_.find(i);
  if (it == held_.end()) return std::nullopt;
  std::optional<std::string> comment = std::move(it->second);
  held_.erase(it);
  return comment;
}

}  // namespace welpo
