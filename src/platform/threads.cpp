// Threads, alike on both systems: the C++ library starts them, and a
// refusal is an error the caller can act on, not an end of the process.
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system.h"

namespace platform {

Error NativeSystem::start_thread(std::function<void()> body, std::thread& out) {
  try {
    out = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error::posix(e.code().value() > 0 ? e.code().value() : EAGAIN);
  } catch (const std::bad_alloc&) {
    return Error::posix(ENOMEM);
  }
  return {};
}

}  // namespace platform
