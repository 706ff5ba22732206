// Whether this terminal can show the full screen. Apart from the screen
// itself: <term.h> defines macros (lines, columns) that clash with ordinary names.
#include "host/sim/setup_screen.h"

#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <cstdlib>

namespace quna {

std::string FullScreenUnavailable() {
  const char *term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return "TERM is not set";
  // The probe's description goes again, and the one curses runs on (a full
  // screen of an earlier boot) stays current.
  TERMINAL *const running = cur_term;
  int error = 0;
  const bool known = setupterm(term, STDOUT_FILENO, &error) == OK;
  const char *move = known ? tigetstr("cup") : nullptr;
  const bool addressable = move != nullptr && move != reinterpret_cast<char *>(-1);
  if (TERMINAL *probe = set_curterm(running); probe != nullptr && probe != running) del_curterm(probe);
  if (!known) return "the terminal type TERM=" + std::string(term) + " is unknown here";
  if (!addressable) return "TERM=" + std::string(term) + " has no cursor addressing";
  return std::string();
}

}  // namespace quna
