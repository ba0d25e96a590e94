// The console control handler behind HeldInterruptions, for windows.cpp
// and its tests: the console calls it on a thread of its own for Ctrl+C,
// Ctrl+Break and a closed window. TRUE when the event is handled here.
#pragma once

#include <windows.h>

namespace platform {

BOOL WINAPI hold_control_event(DWORD event);

}  // namespace platform
