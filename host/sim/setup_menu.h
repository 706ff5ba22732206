// The setup menu of the simulated VM in line mode: shows the form browser's
// screens as a firmware setup utility lists them, and takes line commands
// from a script or from a person at a terminal:
//
//   menu | open TITLE | goto ITEM | set ITEM VALUE | text ITEM TEXT
//   check ITEM on|off | choose ITEM OPTION | press ITEM | help [ITEM] | show
//   back | save | discard | expect TEXT | expect-not TEXT | quit
//   handles | drivers | devtree | memmap   (the DXE core's state: inspect_commands.h)
//
// An ITEM (or TITLE, or OPTION) is named by its prompt, by a unique prefix
// of it, or by its number in `help`; runs of blanks count as one. An
// argument with blanks is written in double quotes.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/browser/browser.h"

namespace quna {

// Where a script's commands come from: a stream read line by line (CRLF or
// LF), kept across reboots so that a script goes on in the next boot with
// its next line.
class CommandSource {
 public:
  CommandSource(std::istream &In, std::string Name) : In_(In), Name_(std::move(Name)) {}
  bool Next(std::string *Line);  // false at the end
  const std::string &Name() const { return Name_; }
  int LineNumber() const { return Line_; }

 private:
  std::istream &In_;
  std::string Name_;
  int Line_ = 0;
};

enum class ScriptEnd { Done, Failed, Reset };

// A question changed and not saved yet.
struct UnsavedChange {
  std::string Form, Prompt;
};
// "unsaved changes in "FORM": "PROMPT", ..." (empty for none).
std::string UnsavedWarning(const std::vector<UnsavedChange> &Changes);
// Adds the question Prompt of Browser's current form to Changes while the
// browser holds changes, and empties Changes once it holds none.
void NoteChange(FormBrowser &Browser, const std::string &Prompt, std::vector<UnsavedChange> *Changes);

class SetupMenu {
 public:
  // Echo: each script command is printed before its output.
  SetupMenu(FormBrowser &Browser, std::ostream &Out, bool Echo = false) : Browser_(Browser), Out_(Out), Echo_(Echo) {}

  // Runs the script's lines until its end, a failing line (Error() names the
  // script, the line and why) or a reset of the platform.
  ScriptEnd RunScript(CommandSource &Source);
  bool RunScript(std::istream &In, const std::string &Name);  // true: every line passed
  // Reads commands from a person until end of input or "quit"; unsaved
  // changes at the end are asked about ("Save changes?"). False when the
  // session ended with changes unsaved or by a reset.
  using LineReader = std::function<bool(const std::string &Prompt, std::string *Line)>;
  bool RunInteractive(const LineReader &Read);

  // One command line; false with Error() set when it fails.
  bool Execute(const std::string &Line);
  const std::string &Error() const { return Error_; }
  // The text of the current screen (the menu, or the open form).
  std::string ScreenText();
  // The lines that Line, typed so far, may become: a command, then a form's
  // title or an item's prompt (in quotes when it has blanks), then a check
  // box's on or off or an option; each ends where the next word would start.
  std::vector<std::string> Completions(const std::string &Line);
  // The changes not saved yet, and a warning naming their forms and questions.
  const std::vector<UnsavedChange> &Unsaved() const { return Unsaved_; }
  std::string UnsavedWarning() const;

 private:
  bool Fail(const std::string &Message);
  bool Command(const std::string &Line);
  bool Item(const std::string &Name, ScreenLine *Found);
  bool MenuEntryNamed(const std::string &Name, MenuEntry *Found);
  bool Changed(bool Ok, const std::string &Prompt, const std::string &What);
  std::string HelpText();
  std::string TouchedHelp();
  bool Leave(const std::string &Command);

  FormBrowser &Browser_;
  std::ostream &Out_;
  bool Echo_;
  std::string Error_;
  std::string OpenTitle_;              // the menu entry the open form set came from
  std::string Touched_, TouchedHelp_;  // the item the last command named, and its help then
  std::vector<UnsavedChange> Unsaved_;
};

// What the side panel shows for an item: its help, and for a text whose
// value runs over several lines (a driver's health state and messages), that value.
std::string PanelText(const ScreenLine &Line);

// Lines from the terminal with editing, Tab completing through Complete
// (SetupMenu::Completions), and a history kept across runs in History (a
// file that cannot be read or written is named on Err once, and the
// history then lasts the run).
using Completer = std::function<std::vector<std::string>(const std::string &Line)>;
SetupMenu::LineReader TerminalLineReader(const Completer &Complete, const std::string &History, std::ostream &Err);
// Where the line mode keeps its history: quna-sim/history in the XDG state
// folder ($XDG_STATE_HOME when it is an absolute path, else ~/.local/state);
// empty when neither is known.
std::string HistoryFile();

// Splits a command line into words; "..." keeps blanks. False for an
// unterminated quote.
bool SplitCommand(const std::string &Line, std::vector<std::string> *Words);
// Text with its runs of blanks as one blank and no blanks at its ends.
std::string SquashBlanks(const std::string &Text);

// Picks Name among Candidates: the exact text (blanks squashed), its number
// (1 for the first), or a unique prefix. -1 with *Why when none or several fit.
int PickByName(const std::vector<std::string> &Candidates, const std::string &Name, const std::string &What,
               std::string *Why);

}  // namespace quna
