// What a run settles once, before any archive is touched.
#pragma once

#include <string>
#include <vector>

#include "platform/system.h"
#include "report/reporter.h"

namespace welpo {

struct RunContext {
  explicit RunContext(platform::System& system) : sys(system) {}
  platform::System& sys;
  bool recom = false;          // remove mode
  bool dry_run = false;        // everything but the change
  bool list = false;           // the comments are read and shown, nothing changed
  report::Reporter* report = nullptr;  // what is printed of the walk
  int jobs = 0;                // archives in flight at once; 0: chosen as the run goes
  bool recursive = false;      // every directory below the mask's too
  std::string datum;           // today, "Www DD Mmm YYYY"
  std::string comment;         // written after its two length bytes
  std::string cl;              // the comment's length, low byte first
};

}  // namespace welpo
