// The console's neighbour on the terminal: while something else is drawn there (a live status
// line), every console write of the plug-in logger runs inside a hook that takes that drawing
// away before the text and draws it again after it.
//
//   log::SetConsoleAround([&](const std::function<void()>& write) { display.aside(write); });
//   ...
//   log::SetConsoleAround({});
#pragma once

#include <functional>

namespace brevik::log {

// Runs every console write of the writer inside `around`; an empty function removes it. Set and
// removed while no other thread logs.
void SetConsoleAround(std::function<void(const std::function<void()>&)> around);

}  // namespace brevik::log
