// The setup menu of the simulated VM: shows the form browser's screens as a
// firmware setup utility lists them, and takes line commands from a script
// or from a person at a terminal:
//
//   menu | open TITLE | goto PROMPT | set PROMPT VALUE | check PROMPT on|off
//   choose PROMPT OPTION | press PROMPT | help PROMPT | show | back | save
//   discard | expect TEXT
//
// An argument with blanks is written in double quotes.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "host/browser/browser.h"

namespace quna {

class SetupMenu {
 public:
  SetupMenu(FormBrowser &Browser, std::ostream &Out) : Browser_(Browser), Out_(Out) {}

  // Runs every line of a script; stops at the first failing line with a
  // message naming the script, the line and why. True when all lines passed.
  bool RunScript(std::istream &In, const std::string &Name);
  // Reads commands from a terminal until end of input or "quit".
  void RunInteractive(std::istream &In);

  // One command line; false with Error() set when it fails.
  bool Execute(const std::string &Line);
  const std::string &Error() const { return Error_; }
  // The text of the current screen (the menu, or the open form).
  std::string ScreenText();

 private:
  bool Fail(const std::string &Message);

  FormBrowser &Browser_;
  std::ostream &Out_;
  std::string Error_;
};

// Splits a command line into words; "..." keeps blanks. False for an
// unterminated quote.
bool SplitCommand(const std::string &Line, std::vector<std::string> *Words);

}  // namespace quna
