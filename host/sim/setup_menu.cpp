/*
 * Turns typed or scripted command lines into calls on a FormBrowser and prints the screen that
 * results. Execute passes each line to Command, which splits it, finds the named form or item,
 * calls the browser and leaves any failure in the shared error text. A script stops at its first
 * failing line, while the interactive loop prints the error, goes on, and asks about unsaved
 * changes before it leaves. The last item named and the list of unsaved questions last from one
 * command to the next. Completion and the readline reader build on the same name lookup and
 * browser state.
 */
#include "host/sim/setup_menu.h"

#include <editline/readline.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>
#include <ostream>
#include <sstream>

#include "host/common/text.h"
#include "host/sim/inspect_commands.h"

namespace quna {

// Fails only on a quote that is not closed; Words then holds what came before it. A quote counts
// only at the start of a word, so a"b c" gives the two words a"b and c". There is no escape for a
// quote inside quotes, and "" gives an empty word.
bool SplitCommand(const std::string &Line, std::vector<std::string> *Words) {
  Words->clear();
  size_t i = 0;
  while (i < Line.size()) {
    while (i < Line.size() && (Line[i] == ' ' || Line[i] == '\t')) ++i;
    if (i >= Line.size()) break;
    std::string word;
    if (Line[i] == '"') {
      const size_t end = Line.find('"', i + 1);
      if (end == std::string::npos) return false;
      word = Line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      while (i < Line.size() && Line[i] != ' ' && Line[i] != '\t') word.push_back(Line[i++]);
    }
    Words->push_back(word);
  }
  return true;
}

// A run of blanks is only remembered and is written as one space when another character follows.
// Blanks at either end thus vanish: "  Disk    Device 0 " becomes "Disk Device 0".
std::string SquashBlanks(const std::string &Text) {
  std::string out;
  bool blank = false;
  for (char c : Text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

namespace {

std::string Quoted(const std::string &Text) { return "\"" + Text + "\""; }

std::string QuotedList(const std::vector<std::string> &Items) {
  std::string out;
  for (size_t i = 0; i < Items.size(); ++i) out += (i ? ", " : "") + Quoted(SquashBlanks(Items[i]));
  return out.empty() ? "none" : out;
}

// Signs and blanks are not digits, so "-1" is looked up as a name and not as a position.
bool AllDigits(const std::string &Text) {
  if (Text.empty()) return false;
  for (char c : Text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Tries the exact name, then the position counted from 1, then a unique start. Returns an index
// from 0, or -1 with the reason in Why, which is left alone on success. With the options 800x600
// and 1024x768, "2" gives index 1 as a position and "1024" gives index 1 as a start.
int PickByName(const std::vector<std::string> &Candidates, const std::string &Name, const std::string &What,
               std::string *Why) {
  const std::string wanted = SquashBlanks(Name);
  // The exact match has to come first: "VLAN ID" is also the start of "VLAN ID: 7, Priority:2" and
  // would otherwise fit several items. Among equal names the first one wins.
  for (size_t i = 0; i < Candidates.size(); ++i)
    if (SquashBlanks(Candidates[i]) == wanted) return (int)i;
  // A number names the item it counts to; one past the items may still
  // start a prompt ("1024" of "1024x768").
  const bool number = AllDigits(wanted);
  if (number) {
    // A number too large for the type comes back as the largest value, which is past any list, so
    // it falls through to the search by start.
    const unsigned long n = std::strtoul(wanted.c_str(), nullptr, 10);
    if (n >= 1 && n <= Candidates.size()) return (int)n - 1;
  }
  std::vector<int> fits;
  // An empty name would be the start of every candidate; skipping the search makes it an unknown
  // name instead.
  if (!wanted.empty())
    for (size_t i = 0; i < Candidates.size(); ++i)
      if (SquashBlanks(Candidates[i]).compare(0, wanted.size(), wanted) == 0) fits.push_back((int)i);
  if (fits.size() == 1) return fits[0];
  std::vector<std::string> names;
  if (fits.empty() && number) {
    *Why = "no " + What + " numbered " + wanted + " (1 to " + std::to_string(Candidates.size()) + ")";
  } else if (fits.empty()) {
    names = Candidates;
    *Why = "no " + What + " " + Quoted(Name) + "; the " + What + "s are " + QuotedList(names);
  } else {
    for (int i : fits) names.push_back(Candidates[i]);
    *Why = Quoted(Name) + " fits several " + What + "s: " + QuotedList(names);
  }
  return -1;
}

// A text whose value has several lines counts as part of the panel, so it follows the help.
std::string PanelText(const ScreenLine &Line) {
  std::string text = Line.help;
  if (Line.kind == StatementKind::Text && Line.value.find('\n') != std::string::npos)
    text += (text.empty() ? "" : "\n") + Line.value;
  return text;
}

bool CommandSource::Next(std::string *Line) {
  if (!std::getline(In_, *Line)) return false;
  // Blank lines and comments count as well, so the number in an error message matches the line in
  // the script.
  ++Line_;
  // A script written on another system ends its lines with CR LF.
  if (!Line->empty() && Line->back() == '\r') Line->pop_back();
  return true;
}

// Returning false lets a caller set the message and give up in one return statement.
bool SetupMenu::Fail(const std::string &Message) {
  Error_ = Message;
  return false;
}

namespace {

// Multi-line values continue under their first line.
std::string Indented(const std::string &Text, size_t Column) {
  std::string out;
  for (char c : Text) {
    out.push_back(c);
    if (c == '\n') out.append(Column, ' ');
  }
  return out;
}

// Columns on the screen: UTF-8 continuation bytes take none.
size_t Columns(const std::string &Text) {
  size_t n = 0;
  // Continuation bytes have 10 as their top two bits. A letter stored in two bytes therefore
  // counts as one column.
  for (char c : Text) n += ((unsigned char)c & 0xC0) != 0x80;
  return n;
}

// Fills the prompt up to 40 columns, or adds a single space when it is already that long. With the
// four spaces ScreenText puts in front, values start at column 44, the indent it passes to
// Indented for the lines that follow.
std::string Padded(const std::string &Prompt) {
  const size_t width = Columns(Prompt);
  return Prompt + std::string(width < 40 ? 40 - width : 1, ' ');
}

// The lines of a form that a command can name: everything but subtitles.
std::vector<ScreenLine> Items(FormBrowser &Browser) {
  // HelpText numbers the items in this order and Item resolves numbers against it, so both have to
  // use this list. Leaving lines out in one place alone would make the numbers name other items.
  std::vector<ScreenLine> items;
  for (const ScreenLine &l : Browser.Screen())
    if (l.kind != StatementKind::Subtitle && !Trim(l.prompt).empty()) items.push_back(l);
  return items;
}

std::vector<MenuEntry> SetupEntries(FormBrowser &Browser) {
  std::vector<MenuEntry> entries;
  for (const MenuEntry &e : Browser.Menu())
    if (e.setup_class) entries.push_back(e);
  return entries;
}

constexpr const char *kCommands =
    "  menu                  back to the list of forms\n"
    "  open TITLE            open a form from the menu\n"
    "  goto ITEM, press ITEM go to a form, or press a button\n"
    "  set ITEM NUMBER       type a number in\n"
    "  text ITEM TEXT        type a text in\n"
    "  check ITEM on|off     tick or clear a check box\n"
    "  choose ITEM OPTION    pick an option of a list\n"
    "  help [ITEM]           this list, or an item's help, range and options\n"
    "  show                  the screen again\n"
    "  back                  leave the form\n"
    "  save, discard         keep or drop the form's changes\n"
    "  expect TEXT, expect-not TEXT   check what the screen and the last item's help show\n"
    "  handles, drivers      the DXE core's handles and protocols, its drivers\n"
    "  devtree, memmap       its controllers and their children, its memory map\n"
    "  quit                  leave the setup menu\n"
    "ITEM: its prompt, a unique start of it, or its number below; quote a prompt with blanks.\n";

}  // namespace

// The expect commands search this text too, so a change of wording or layout here can break
// scripts.
std::string SetupMenu::ScreenText() {
  std::ostringstream s;
  const std::string rule(72, '-');
  if (!Browser_.IsOpen()) {
    s << rule << "\n  Setup Menu\n" << rule << "\n";
    for (const MenuEntry &e : SetupEntries(Browser_)) s << "  > " << e.title << "\n";
    for (const std::string &p : Browser_.Problems()) s << "  ! " << p << "\n";
    return s.str();
  }
  // The menu entry's title leads, so that the form it opened is never a
  // surprise when the two titles differ.
  const std::string title = Browser_.FormTitle();
  s << rule << "\n  " << (OpenTitle_.empty() || OpenTitle_ == title ? title : OpenTitle_ + " > " + title) << "\n"
    << rule << "\n";
  for (const ScreenLine &l : Browser_.Screen()) {
    switch (l.kind) {
      case StatementKind::Subtitle: s << "  " << l.prompt << "\n"; break;
      case StatementKind::Text:
        s << "    " << (l.value.empty() ? l.prompt : Padded(l.prompt) + Indented(l.value, 44)) << "\n";
        break;
      case StatementKind::Action:
      case StatementKind::Ref: s << "  > " << l.prompt << "\n"; break;
      default:
        // The brackets show how an item is changed: angle ones for a list to choose from, square
        // ones for a value to type in. A check box shows its value as the browser gives it.
        s << "    " << Padded(l.prompt)
          << (l.kind == StatementKind::OneOf      ? "<" + l.value + ">"
              : l.kind == StatementKind::CheckBox ? l.value
                                                  : "[" + l.value + "]")
          << (l.read_only ? "  (read-only)" : "") << "\n";
    }
  }
  if (Browser_.HasUnsavedChanges()) s << "  (unsaved changes)\n";
  return s.str();
}

std::string SetupMenu::HelpText() {
  std::ostringstream s;
  s << "Commands:\n" << kCommands;
  if (!Browser_.IsOpen()) {
    s << "Forms:\n";
    // The numbers run from 1 over the list that open looks in first, so a number shown here can be
    // typed there.
    int n = 0;
    for (const MenuEntry &e : SetupEntries(Browser_)) s << "  " << ++n << "  " << e.title << "\n";
    return s.str();
  }
  s << "Items of \"" << Browser_.FormTitle() << "\":\n";
  int n = 0;
  for (const ScreenLine &l : Items(Browser_)) s << "  " << ++n << "  " << SquashBlanks(l.prompt) << "\n";
  return s.str();
}

bool SetupMenu::Item(const std::string &Name, ScreenLine *Found) {
  const std::vector<ScreenLine> items = Items(Browser_);
  std::vector<std::string> prompts;
  for (const ScreenLine &l : items) prompts.push_back(l.prompt);
  std::string why;
  const int at = PickByName(prompts, Name, "item", &why);
  if (at < 0) return Fail(why);
  *Found = items[at];
  // Remembered as soon as the name is found, before the command does its work. A later expect can
  // thus see the item's help even if the item has left the screen by then.
  Touched_ = Found->prompt;
  TouchedHelp_ = PanelText(*Found);
  return true;
}

bool SetupMenu::MenuEntryNamed(const std::string &Name, MenuEntry *Found) {
  // The setup class first, then the forms reached through references.
  std::string why;
  for (const std::vector<MenuEntry> &entries : {SetupEntries(Browser_), Browser_.Menu()}) {
    std::vector<std::string> titles;
    for (const MenuEntry &e : entries) titles.push_back(e.title);
    std::string ignored;
    // Only the first failure is kept. The second search covers the whole menu, and its message
    // would list forms that are not offered on the screen.
    const int at = PickByName(titles, Name, "form", why.empty() ? &why : &ignored);
    if (at >= 0) return *Found = entries[at], true;
  }
  return Fail(why);
}

// The help of the item the last command named, as the side panel shows it
// now (its state text may have changed), or as it was when the item has left
// the screen.
std::string SetupMenu::TouchedHelp() {
  if (Touched_.empty()) return std::string();
  if (Browser_.IsOpen())
    for (const ScreenLine &l : Browser_.Screen())
      if (l.prompt == Touched_) return PanelText(l);
  return TouchedHelp_;
}

// The browser call has already run when this is entered, as an argument of the call. On failure
// the message is set, and passing it to Fail again merely returns false; on success the question
// is noted as unsaved and the new value is printed.
bool SetupMenu::Changed(bool Ok, const std::string &Prompt, const std::string &What) {
  if (!Ok) return Fail(Error_);
  NoteChange(Browser_, Prompt, &Unsaved_);
  Out_ << "  " << Quoted(SquashBlanks(Prompt)) << " " << What << "\n";
  return true;
}

std::string UnsavedWarning(const std::vector<UnsavedChange> &Changes) {
  if (Changes.empty()) return std::string();
  std::string forms, questions;
  for (const UnsavedChange &u : Changes) {
    // The title is looked for with its quotes, so a form whose title is part of a longer one is
    // still listed. Two questions changed in one form give one form name and two prompts.
    if (forms.find(Quoted(u.Form)) == std::string::npos) forms += (forms.empty() ? "" : ", ") + Quoted(u.Form);
    questions += (questions.empty() ? "" : ", ") + Quoted(SquashBlanks(u.Prompt));
  }
  return "unsaved changes in " + forms + ": " + questions;
}

// The qualified name is needed because the member hides the free function of the same name.
std::string SetupMenu::UnsavedWarning() const { return quna::UnsavedWarning(Unsaved_); }

// Called after each successful change. If the browser then reports nothing unsaved the list is
// emptied, and a question changed twice is listed once.
void NoteChange(FormBrowser &Browser, const std::string &Prompt, std::vector<UnsavedChange> *Changes) {
  if (!Browser.IsOpen() || !Browser.HasUnsavedChanges()) return Changes->clear();
  for (const UnsavedChange &u : *Changes)
    if (u.Prompt == Prompt) return;
  Changes->push_back({Browser.FormTitle(), Prompt});
}

// Leaving the form set (menu, open, or back from its first form) drops its
// changes: a script must say save or discard first.
bool SetupMenu::Leave(const std::string &Command) {
  if (!Browser_.IsOpen() || !Browser_.HasUnsavedChanges()) return true;
  return Fail(Command + ": " + UnsavedWarning() + "; save or discard them first");
}

// Scripts and the interactive loop both come through here, so the list of unsaved questions is
// brought up to date after every command, failed ones included.
bool SetupMenu::Execute(const std::string &Line) {
  const bool ok = Command(Line);
  // Saved, discarded, or submitted by a driver's action.
  if (!Browser_.IsOpen() || !Browser_.HasUnsavedChanges()) Unsaved_.clear();
  return ok;
}

// The small helpers below return false with the error set. A chain of && therefore stops at the
// first step that fails, and the screen is printed only when all of them passed.
bool SetupMenu::Command(const std::string &Line) {
  std::vector<std::string> w;
  if (!SplitCommand(Line, &w)) return Fail("unterminated quote");
  // An empty first word, typed as "", is not taken for a blank line: index 0 of an empty string
  // reads as NUL, and the word goes on as a command name.
  if (w.empty() || w[0][0] == '#') return true;
  const std::string &cmd = w[0];
  auto need = [&](size_t n) {
    if (w.size() == n + 1) return true;
    Error_ = cmd + " takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", got " +
             std::to_string(w.size() - 1);
    // With a surplus word and at least one argument expected, w[1] and w[2] both exist. So "press
    // Add VLAN" gets the hint press "Add VLAN".
    if (w.size() > n + 1 && n > 0)
      Error_ += " (a prompt with blanks goes in double quotes: " + cmd + " \"" + w[1] + " " + w[2] + "\"" +
                (n > 1 ? " ..." : "") + ")";
    return false;
  };
  auto form = [&]() {
    if (Browser_.IsOpen()) return true;
    Error_ = cmd + ": no form is open";
    return false;
  };
  auto check = [&](bool ok) { return ok ? true : Fail(cmd + ": " + Browser_.Error()); };
  // Item gives the bare reason, and the command's name is put in front here. On success the line
  // holds the full prompt, which the browser calls need, and not the short form that was typed.
  auto item = [&](ScreenLine *l) { return Item(w[1], l) || Fail(cmd + ": " + Error_); };
  // The comma operator prints the screen and yields true, so the helper can end a chain.
  auto screen = [&]() { return Out_ << ScreenText(), true; };
  ScreenLine l;
  if (cmd == "menu") {
    if (!need(0) || !Leave(cmd)) return false;
    if (Browser_.IsOpen()) Browser_.Close();
    return screen();
  }
  if (cmd == "show") return need(0) && screen();
  if (cmd == "open") {
    MenuEntry e;
    // Unsaved changes are checked before the title is looked up, so the open form stays as it is
    // in either failure.
    if (!need(1) || !Leave(cmd)) return false;
    if (!MenuEntryNamed(w[1], &e)) return Fail("open: " + Error_);
    if (!check(Browser_.Open(e))) return false;
    // Set only after the form has opened; a failed open must not change the heading of the screen.
    OpenTitle_ = e.title;
    return screen();
  }
  if (cmd == "goto" || cmd == "press")
    return need(1) && form() && item(&l) && check(Browser_.Press(l.prompt)) && screen();
  // The number is passed on as it was typed, and what the browser objects to becomes the error.
  if (cmd == "set")
    return need(2) && form() && item(&l) &&
           Changed(check(Browser_.SetNumber(l.prompt, w[2])), l.prompt, "set to " + Trim(w[2]));
  if (cmd == "text")
    return need(2) && form() && item(&l) &&
           Changed(check(Browser_.SetText(l.prompt, w[2])), l.prompt, "set to " + Quoted(w[2]));
  if (cmd == "choose") {
    if (!need(2) || !form() || !item(&l)) return false;
    // Without this test an item of another kind would only get a message about missing options.
    if (l.kind != StatementKind::OneOf)
      return Fail("choose: " + Quoted(SquashBlanks(l.prompt)) + " is not a list of options");
    std::string why;
    // Options are looked up like items, by full text, position or start, but the browser is given
    // the option's whole text.
    const int at = PickByName(l.options, w[2], "option", &why);
    if (at < 0) return Fail("choose: " + why);
    return Changed(check(Browser_.Choose(l.prompt, l.options[at])), l.prompt, "set to " + l.options[at]);
  }
  if (cmd == "check") {
    if (!need(2) || !form()) return false;
    // The word is tested before the item is looked up, so a mistyped one leaves the last named
    // item as it was.
    if (w[2] != "on" && w[2] != "off") return Fail("check takes on or off, not \"" + w[2] + "\"");
    return item(&l) &&
           Changed(check(Browser_.SetCheck(l.prompt, w[2] == "on")), l.prompt, w[2] == "on" ? "ticked" : "cleared");
  }
  if (cmd == "back") {
    // Going back inside a form set keeps its changes, so only the step out of the first form is
    // held up by them.
    if (!need(0) || !form() || (Browser_.AtFirstForm() && !Leave(cmd))) return false;
    return check(Browser_.Back()) && screen();
  }
  if (cmd == "save" || cmd == "discard") {
    if (!need(0) || !form()) return false;
    // Has to be read before the save or discard, which would leave nothing to tell the two
    // messages apart.
    const bool had = Browser_.HasUnsavedChanges();
    if (!check(cmd == "save" ? Browser_.Save() : Browser_.Discard())) return false;
    Out_ << "  "
         << (had ? (cmd == "save" ? "saved the changes of " : "dropped the changes of ")
                 : "no changes to " + cmd + " in ")
         << Quoted(Browser_.FormTitle()) << "\n";
    return true;
  }
  if (cmd == "help") {
    if (w.size() == 1) return Out_ << HelpText(), true;
    if (!need(1)) return false;
    if (!Browser_.IsOpen()) {
      MenuEntry e;
      if (!MenuEntryNamed(w[1], &e)) return Fail("help: " + Error_);
      Out_ << "  " << e.title << ": open it with: open " << Quoted(e.title) << "\n";
      return true;
    }
    // Asking for an item's help also makes it the last named item, so an expect that follows can
    // look for that help.
    if (!item(&l)) return false;
    Out_ << "  " << SquashBlanks(l.prompt) << ": " << SquashBlanks(PanelText(l)) << "\n";
    if (!l.range.empty()) Out_ << "  values: " << l.range << "\n";
    for (const std::string &o : l.options) Out_ << "  option: " << o << "\n";
    return true;
  }
  if (cmd == "expect" || cmd == "expect-not") {
    if (w.size() < 2) return Fail(cmd + " takes the text to look for");
    std::string text = w[1];
    // Unquoted words are joined again with one space, so expect VLAN ID: 7 and the quoted form
    // look for the same text.
    for (size_t i = 2; i < w.size(); ++i) text += " " + w[i];
    // What a person sees: the screen and the side panel's help.
    const bool seen = SquashBlanks(ScreenText() + "\n" + TouchedHelp()).find(SquashBlanks(text)) != std::string::npos;
    // One comparison serves both commands: text that was seen satisfies expect, text that was not
    // satisfies expect-not.
    if (seen == (cmd == "expect")) return true;
    return Fail(cmd + ": the screen " + (seen ? "shows" : "does not show") + " \"" + text + "\"");
  }
  // These commands need a running core. An empty result means the word is not one of them and
  // leads to the error below; otherwise the result says whether the command worked.
  if (DxeCore *core = DxeCore::Current())
    if (std::optional<bool> ran = RunInspectCommand(*core, w, Out_, &Error_)) return *ran;
  return Fail("unknown command \"" + cmd +
              "\"; the commands are menu, open, goto, press, set, text, check, "
              "choose, help, show, back, save, discard, expect, expect-not, handles, drivers, devtree, memmap, quit");
}

ScriptEnd SetupMenu::RunScript(CommandSource &Source) {
  std::string line;
  // The reset is tested before a line is read. In the other order the line after a reboot would be
  // taken from the source and lost to the next boot.
  while (!Browser_.ResetRequested() && Source.Next(&line)) {
    const std::string words = Trim(line);
    // Ends the script as done without asking about unsaved changes, since there is nobody to ask.
    if (words == "quit" || words == "exit") break;
    if (Echo_ && !words.empty() && words[0] != '#') Out_ << "setup> " << words << "\n";
    if (!Execute(line)) {
      Error_ = Source.Name() + ":" + std::to_string(Source.LineNumber()) + ": " + Error_;
      return ScriptEnd::Failed;
    }
  }
  return Browser_.ResetRequested() ? ScriptEnd::Reset : ScriptEnd::Done;
}

bool SetupMenu::RunScript(std::istream &In, const std::string &Name) {
  CommandSource source(In, Name);
  // A script cut short by a reset counts as a success; a caller that has to tell the two apart
  // uses the other overload.
  return RunScript(source) != ScriptEnd::Failed;
}

namespace {
constexpr const char *kCommandPrompt = "setup> ";
}  // namespace

// Returns true when the person leaves with the changes settled. It returns false after a reset,
// when the input ends at the question, or when a discard fails.
bool SetupMenu::RunInteractive(const LineReader &Read) {
  Out_ << ScreenText() << "Type help for the commands, quit to leave.\n";
  std::string line;
  while (!Browser_.ResetRequested()) {
    // The end of input is treated like quit, so it cannot drop changes without the question.
    if (!Read(kCommandPrompt, &line) || Trim(line) == "quit" || Trim(line) == "exit") {
      if (Unsaved_.empty() || !Browser_.IsOpen()) return true;
      Out_ << UnsavedWarning() << "\n";
      // Only a clear answer decides: anything else asks again.
      std::string answer;
      for (;;) {
        if (!Read("Save changes? (yes, no, cancel) ", &answer)) return false;
        answer = Trim(answer);
        if (answer == "y" || answer == "yes" || answer == "n" || answer == "no" || answer == "c" || answer == "cancel")
          break;
        Out_ << "\"" << answer
             << "\" is no answer: yes saves the changes, no drops them, cancel goes back to the menu\n";
      }
      // The loop lets only six words through, so the first letter is enough to tell them apart.
      if (answer[0] == 'y') {
        if (Execute("save")) return true;
        Out_ << "error: " << Error_ << "\n";
      } else if (answer[0] == 'n') {
        return Execute("discard");
      }
      continue;  // cancel (or a failed save): back to the menu
    }
    if (!Execute(line)) Out_ << "error: " << Error_ << "\n";
  }
  return false;
}

namespace {

// A prompt or title as a command's argument.
std::string Argument(const std::string &Text) {
  // One word stays bare and anything with a blank is quoted. An empty text is quoted too, because
  // it would otherwise vanish when the line is split.
  const std::string squashed = SquashBlanks(Text);
  return squashed.find(' ') == std::string::npos && !squashed.empty() ? squashed : Quoted(squashed);
}

// A new command needs its branch in Command, a row in the help text, and its name both here and in
// the message for unknown commands.
constexpr const char *kCommandNames[] = {"menu",       "open",    "goto",    "press",   "set",    "text",    "check",
                                         "choose",     "help",    "show",    "back",    "save",   "discard", "expect",
                                         "expect-not", "handles", "drivers", "devtree", "memmap", "quit"};

}  // namespace

// Returns whole lines and not just the missing part, because the reader replaces everything typed
// so far.
std::vector<std::string> SetupMenu::Completions(const std::string &Line) {
  std::vector<std::string> out;
  const size_t space = Line.find_first_of(" \t");
  // With no blank yet, the command itself is being typed. The space added to each name leads on to
  // its argument; "expect" yields both expect and expect-not.
  if (space == std::string::npos) {
    for (const char *name : kCommandNames)
      if (std::string(name).compare(0, Line.size(), Line) == 0) out.push_back(std::string(name) + " ");
    return out;
  }
  const std::string cmd = Line.substr(0, space);
  const size_t from = Line.find_first_not_of(" \t", space);
  const std::string rest = from == std::string::npos ? "" : Line.substr(from);
  // The first argument, whole or being typed, and the start of a second.
  std::string first, second;
  bool onSecond = false;
  if (!rest.empty() && rest[0] == '"') {
    const size_t close = rest.find('"', 1);
    first = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    // The second argument begins only after a closing quote and a blank. In choose "Change X" 8
    // the first is Change X and the second is 8; without the closing quote all the rest belongs to
    // the first.
    onSecond =
        close != std::string::npos && close + 1 < rest.size() && (rest[close + 1] == ' ' || rest[close + 1] == '\t');
    if (onSecond) second = Trim(rest.substr(close + 1));
  } else {
    const size_t blank = rest.find_first_of(" \t");
    first = rest.substr(0, blank);
    onSecond = blank != std::string::npos;
    if (onSecond) second = Trim(rest.substr(blank));
  }
  std::vector<std::string> candidates;
  const bool items = Browser_.IsOpen() && (cmd == "goto" || cmd == "press" || cmd == "set" || cmd == "text" ||
                                           cmd == "check" || cmd == "choose" || cmd == "help");
  if (!onSecond) {
    // Takes the whole menu and not just the setup class, since open accepts those titles as well.
    if (cmd == "open" || (cmd == "help" && !Browser_.IsOpen()))
      for (const MenuEntry &e : Browser_.Menu()) candidates.push_back(e.title);
    if (items)
      for (const ScreenLine &l : Items(Browser_)) candidates.push_back(l.prompt);
  } else if (items && (cmd == "check" || cmd == "choose")) {
    const std::vector<ScreenLine> lines = Items(Browser_);
    std::vector<std::string> prompts;
    for (const ScreenLine &l : lines) prompts.push_back(l.prompt);
    std::string why;
    const int at = PickByName(prompts, first, "item", &why);
    // On and off are offered even when the item is not found; the command itself reports that.
    // Options can only come from an item that was found.
    if (cmd == "check") candidates = {"on", "off"};
    else if (at >= 0) candidates = lines[at].options;
  }
  const std::string typed = SquashBlanks(onSecond ? second : first);
  // Rebuilds the line from its parts, so extra blanks go away. The first argument stays as short
  // as it was typed: choose Change 1 becomes choose Change 1024x768.
  const std::string lead = cmd + " " + (onSecond ? Argument(first) + " " : "");
  const bool more = !onSecond && (cmd == "check" || cmd == "choose" || cmd == "set" || cmd == "text");
  for (const std::string &c : candidates) {
    const std::string line = lead + Argument(c) + (more ? " " : "");
    // Forms that share a title give the same line, which is offered once.
    if (SquashBlanks(c).compare(0, typed.size(), typed) == 0 && std::find(out.begin(), out.end(), line) == out.end())
      out.push_back(line);
  }
  return out;
}

// A relative XDG_STATE_HOME is passed over in favour of HOME. The empty result means that no
// history file is kept.
std::string HistoryFile() {
  const char *state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/quna-sim/history";
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/quna-sim/history";
  return std::string();
}

namespace {

// The completer of the line being read: readline calls back without a context.
Completer *gCompleter = nullptr;

// The whole line so far is the text completed: the candidates are whole lines.
char **CompleteLine(const char *, int, int) {
  rl_attempted_completion_over = 1;  // no file names
  // The candidates are whole lines, so with the cursor in the middle the text after it would be
  // left behind the inserted one.
  if (gCompleter == nullptr || rl_point != rl_end) return nullptr;
  const std::vector<std::string> lines = (*gCompleter)(std::string(rl_line_buffer, rl_point));
  if (lines.empty()) return nullptr;
  // readline's form: the longest common start first, then each match.
  std::string common = lines[0];
  // Cuts the common start back line by line, with both ends bounded: "check " and "choose " leave
  // "ch".
  for (const std::string &l : lines)
    common.resize(std::mismatch(common.begin(), common.end(), l.begin(), l.end()).first - common.begin());
  // Room for the common start, the matches and the closing null, which calloc provides. Readline
  // frees the array and its strings, so they have to come from malloc's family and not from new.
  char **matches = static_cast<char **>(std::calloc(lines.size() + 2, sizeof(char *)));
  matches[0] = strdup(common.c_str());
  for (size_t i = 0; i < lines.size(); ++i) matches[i + 1] = strdup(lines[i].c_str());
  if (lines.size() == 1) {  // one match: the first entry alone
    std::free(matches[1]);
    matches[1] = nullptr;
  }
  return matches;
}

}  // namespace

SetupMenu::LineReader TerminalLineReader(const Completer &Complete, const std::string &History, std::ostream &Err) {
  // One history for the process: the boots after a reboot go on with it.
  static bool loaded = false;
  static bool warned = false;
  if (History.empty() && !warned) {
    Err << "quna-sim: neither XDG_STATE_HOME nor HOME is set: the line mode's history lasts this run only\n";
    warned = true;
  }
  if (!loaded && !History.empty()) {
    // Set before the file is read, so the history is loaded at most once in a process even when
    // that fails.
    loaded = true;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(History).parent_path(), ignored);
    stifle_history(1000);
    // Reading also fails when there is no file yet. Testing for the file keeps the first run free
    // of a warning.
    if (read_history(History.c_str()) != 0 && std::filesystem::exists(History)) {
      Err << "quna-sim: the line mode's history " << History << " cannot be read: " << std::strerror(errno) << "\n";
      warned = true;
    }
  }
  // The whole line is one word to complete, whatever blanks it has.
  rl_completer_word_break_characters = const_cast<char *>("\x01");
  rl_basic_word_break_characters = "\x01";
  // Nothing is appended, because a candidate already ends in a blank where another argument
  // follows.
  rl_completion_append_character = '\0';
  rl_attempted_completion_function = CompleteLine;
  // The completer and the path are copied, but the error stream is held by reference and has to
  // outlive the reader.
  return [Complete, History, &Err](const std::string &Prompt, std::string *Line) {
    // The captured copy is const inside this lambda, while the global pointer is not, hence the
    // local one. The pointer is cleared after the read because the local ends with the call.
    Completer complete = Complete;
    gCompleter = &complete;
    // Ctrl-C ends the line as the end of input does (readline returns null
    // when a handler without SA_RESTART takes the signal): at the prompt it
    // asks about unsaved changes, at that question it leaves naming them.
    struct sigaction interrupt = {}, previous = {};
    interrupt.sa_handler = [](int) {};
    sigaction(SIGINT, &interrupt, &previous);
    char *text = readline(Prompt.c_str());
    // Outside the prompt Ctrl-C gets back the effect it had before.
    sigaction(SIGINT, &previous, nullptr);
    gCompleter = nullptr;
    if (text == nullptr) {
      // The cursor still stands behind the prompt, so what is printed next needs a new line.
      std::fputc('\n', stdout);
      return false;
    }
    *Line = text;
    std::free(text);
    // Commands alone are history: an answer to "Save changes?" is not one to recall.
    if (Trim(*Line).empty() || Prompt != kCommandPrompt) return true;
    add_history(Line->c_str());
    // The file is written after each command and not at the end, so a run that is cut off keeps
    // what was typed before.
    if (!History.empty() && write_history(History.c_str()) != 0 && !warned) {
      Err << "quna-sim: the line mode's history cannot be kept in " << History << ": " << std::strerror(errno) << "\n";
      warned = true;
    }
    return true;
  };
}

}  // namespace quna
