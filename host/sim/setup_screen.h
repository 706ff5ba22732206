// The full-screen setup menu (ncurses), for a person at a terminal: the
// form's title, its statements with their values, the highlighted item's
// help in a side panel, and the keys on the bottom line.
#pragma once

#include "host/browser/browser.h"

namespace quna {

// Runs until the user leaves the menu (Esc at the menu, F10) or the platform
// resets. False when it ended with changes unsaved.
bool RunSetupScreen(FormBrowser &Browser);

}  // namespace quna
