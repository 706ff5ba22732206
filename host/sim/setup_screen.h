// The full-screen setup menu (ncurses), for a person at a terminal: the
// form's title, its statements with their values, the highlighted item's
// help in a side panel, and the keys on the bottom line.
#pragma once

#include <string>

#include "host/browser/browser.h"

namespace quna {

// Why the full screen cannot run on this terminal (TERM unset, unknown, or
// without cursor addressing, as TERM=dumb); empty when it can.
std::string FullScreenUnavailable();

// Runs until the user leaves the menu (Esc at the menu, F10, Ctrl-C) or the
// platform resets. Notice is shown on the first screen ("the VM rebooted:
// boot 2"). False when it ended with changes dropped or unsaved; *Dropped
// then names them.
bool RunSetupScreen(FormBrowser &Browser, const std::string &Notice, std::string *Dropped);

}  // namespace quna
