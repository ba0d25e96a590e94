// welpo: puts a text comment into ZIP archives in place, or takes it out.
#include <string>
#include <vector>

#include "platform/system.h"
#include "welpo/run.h"

int main(int argc, char** argv) {
  platform::prepare_process();
  platform::NativeSystem sys;
  welpo::run(sys, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  return 0;
}
