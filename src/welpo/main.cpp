// welpo: puts a text comment into ZIP archives in place, or takes it out.
#include <optional>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/system.h"
#include "welpo/cmdline.h"
#include "welpo/run.h"

int welpo_main(const std::vector<std::string>& argv) {
  platform::prepare_process();
  platform::NativeSystem sys;
  // Where the system hands over the command line as one text, the program's
  // own rule splits it, not the C runtime's; its first word is the path of
  // the program itself.
  const std::optional<std::string> line = sys.command_line();
  std::vector<std::string> words = line ? welpo::split_command_line(*line) : argv;
  if (!words.empty()) words.erase(words.begin());
  return welpo::run(sys, words);
}
