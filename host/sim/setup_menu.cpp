#include "host/sim/setup_menu.h"

#include <istream>
#include <ostream>
#include <sstream>

#include "host/common/text.h"

namespace quna {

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

}  // namespace

std::string SetupMenu::ScreenText() {
  std::ostringstream s;
  const std::string rule(72, '-');
  if (!Browser_.IsOpen()) {
    s << rule << "\n  Setup Menu\n" << rule << "\n";
    for (const MenuEntry &e : Browser_.Menu())
      if (e.SetupClass) s << "  > " << e.Title << "\n";
    for (const std::string &p : Browser_.Problems()) s << "  ! " << p << "\n";
    return s.str();
  }
  s << rule << "\n  " << Browser_.FormTitle() << "\n" << rule << "\n";
  for (const ScreenLine &l : Browser_.Screen()) {
    switch (l.Kind) {
      case StatementKind::Subtitle:
        s << "  " << l.Prompt << "\n";
        break;
      case StatementKind::Text:
        s << "    " << l.Prompt;
        if (!l.Value.empty())
          s << std::string(l.Prompt.size() < 40 ? 40 - l.Prompt.size() : 1, ' ') << Indented(l.Value, 44);
        s << "\n";
        break;
      case StatementKind::Action:
      case StatementKind::Ref:
        s << "  > " << l.Prompt << "\n";
        break;
      default:
        s << "    " << l.Prompt << std::string(l.Prompt.size() < 40 ? 40 - l.Prompt.size() : 1, ' ')
          << (l.Kind == StatementKind::OneOf    ? "<" + l.Value + ">"
              : l.Kind == StatementKind::CheckBox ? l.Value
                                                  : "[" + l.Value + "]")
          << (l.ReadOnly ? "  (read-only)" : "") << "\n";
    }
  }
  if (Browser_.HasUnsavedChanges()) s << "  (unsaved changes)\n";
  return s.str();
}

bool SetupMenu::Execute(const std::string &Line) {
  std::vector<std::string> w;
  if (!SplitCommand(Line, &w)) return Fail("unterminated quote");
  if (w.empty() || w[0][0] == '#') return true;
  const std::string &cmd = w[0];
  auto need = [&](size_t n) {
    if (w.size() == n + 1) return true;
    Error_ = cmd + " takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", got " +
             std::to_string(w.size() - 1);
    return false;
  };
  auto form = [&]() {
    if (Browser_.IsOpen()) return true;
    Error_ = cmd + ": no form is open";
    return false;
  };
  auto check = [&](bool ok) { return ok ? true : Fail(cmd + ": " + Browser_.Error()); };
  if (cmd == "menu") {
    if (!need(0)) return false;
    if (Browser_.IsOpen()) Browser_.Close();
    Out_ << ScreenText();
    return true;
  }
  if (cmd == "show") return need(0) && (Out_ << ScreenText(), true);
  if (cmd == "open") return need(1) && check(Browser_.Open(w[1])) && (Out_ << ScreenText(), true);
  if (cmd == "goto" || cmd == "press") return need(1) && form() && check(Browser_.Press(w[1])) && (Out_ << ScreenText(), true);
  if (cmd == "set") return need(2) && form() && check(Browser_.SetNumber(w[1], w[2]));
  if (cmd == "text") return need(2) && form() && check(Browser_.SetText(w[1], w[2]));
  if (cmd == "choose") return need(2) && form() && check(Browser_.Choose(w[1], w[2]));
  if (cmd == "check") {
    if (!need(2) || !form()) return false;
    if (w[2] != "on" && w[2] != "off") return Fail("check takes on or off, not \"" + w[2] + "\"");
    return check(Browser_.SetCheck(w[1], w[2] == "on"));
  }
  if (cmd == "back") return need(0) && form() && check(Browser_.Back()) && (Out_ << ScreenText(), true);
  if (cmd == "save") return need(0) && form() && check(Browser_.Save());
  if (cmd == "discard") return need(0) && form() && check(Browser_.Discard());
  if (cmd == "help") {
    if (!need(1) || !form()) return false;
    for (const ScreenLine &l : Browser_.Screen())
      if (Trim(l.Prompt) == Trim(w[1])) {
        Out_ << "  " << l.Prompt << ": " << l.Help << "\n";
        if (!l.Range.empty()) Out_ << "  values: " << l.Range << "\n";
        for (const std::string &o : l.Options) Out_ << "  option: " << o << "\n";
        return true;
      }
    return Fail("help: no statement \"" + w[1] + "\" on this form");
  }
  if (cmd == "expect") {
    if (w.size() < 2) return Fail("expect takes the text to look for");
    std::string text = w[1];
    for (size_t i = 2; i < w.size(); ++i) text += " " + w[i];
    if (ScreenText().find(text) != std::string::npos) return true;
    return Fail("expect: the screen does not show \"" + text + "\"");
  }
  return Fail("unknown command \"" + cmd + "\"");
}

bool SetupMenu::RunScript(std::istream &In, const std::string &Name) {
  std::string line;
  for (int number = 1; !Browser_.ResetRequested() && std::getline(In, line); ++number) {
    if (!Execute(line)) {
      Error_ = Name + ":" + std::to_string(number) + ": " + Error_;
      return false;
    }
  }
  return true;
}

void SetupMenu::RunInteractive(std::istream &In) {
  Out_ << ScreenText() << "Commands: menu, open, goto, set, check, choose, press, help, show, back, save, "
                          "discard, quit.\n";
  std::string line;
  while (!Browser_.ResetRequested() && (Out_ << "setup> " << std::flush, std::getline(In, line))) {
    if (line == "quit" || line == "exit") break;
    if (!Execute(line)) Out_ << "error: " << Error_ << "\n";
  }
}

}  // namespace quna
