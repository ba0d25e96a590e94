// A real system whose console, environment and clock are the test's.
#pragma once

#include <map>
#include <string>

#include "platform/system.h"

namespace testkit {

struct RecordingSystem : platform::NativeSystem {
  std::string out;
  std::map<std::string, std::string> env;
  std::int64_t clock = 668131200;  // Tue 05 Mar 1991 00:00:00 UTC

  void print(std::string_view text) override { out += text; }
  std::optional<std::string> getenv(const char* name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::int64_t now() override { return clock; }
};

}  // namespace testkit
