/*
 * Shows the form browser as a full-screen menu in curses and drives it with keys. Each turn of the
 * main loop asks the browser for the rows again, draws them with a side panel, waits for one key
 * and acts on it. Between turns only the cursor, the scroll position, the opening title and the
 * last message are kept; values and changes live in the browser. Choosing, typing and questions
 * run in boxes drawn over the screen, each with its own key loop until it is answered.
 */
#include "host/sim/setup_screen.h"

#include <curses.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/common/text.h"
#include "host/sim/setup_menu.h"

namespace quna {
namespace {

// Starts at 1 because curses keeps colour pair 0 for the terminal's default.
enum Colour { kTitle = 1, kHighlight, kHelp, kKeys, kError };

constexpr const char *kKeysLine = " \u2191\u2193 Move  PgUp/PgDn Page  Enter Select  Space Toggle  Esc Back  "
                                  "F9 Defaults  F10 Save and Exit";

// One line of the screen the cursor can rest on: a form's statements but its
// subtitles and blank lines, or a menu entry.
struct Row {
  // A menu entry is dressed up as a reference line, so Draw can treat both sorts of row alike.
  ScreenLine Line;
  bool Entry = false;  // a menu entry (Line.Prompt is its title)
  MenuEntry Menu;
};

class SetupScreen {
 public:
  explicit SetupScreen(FormBrowser &Browser) : Browser_(Browser) {}

  bool Run() {
    // Has to come before initscr, so that curses knows the terminal's encoding and can print the
    // arrows of the key line.
    std::setlocale(LC_ALL, "");
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    // With keypad on, curses waits after Esc to see whether a function key's sequence follows; 25
    // milliseconds keeps Esc from feeling slow.
    set_escdelay(25);
    curs_set(0);
    // NO_COLOR (no-color.org): plain, as on a terminal without colours.
    if (has_colors() && std::getenv("NO_COLOR") == nullptr) {
      start_color();
      // Allows -1 as a colour in the pairs below, meaning the terminal's own background.
      use_default_colors();
      init_pair(kTitle, COLOR_WHITE, COLOR_BLUE);
      init_pair(kHighlight, COLOR_BLACK, COLOR_CYAN);
      init_pair(kHelp, COLOR_YELLOW, -1);
      init_pair(kKeys, COLOR_BLACK, COLOR_WHITE);
      init_pair(kError, COLOR_RED, -1);
      Colours_ = true;
    }
    // The result is held until endwin has given the terminal back its normal mode.
    const bool clean = Loop();
    endwin();
    return clean;
  }

 private:
  // Plain is a curses attribute such as reverse or bold that stands in for the colour, so the
  // highlighted row can still be told apart without colours.
  int Attr(Colour C, int Plain) const { return Colours_ ? COLOR_PAIR(C) : Plain; }

  // Asked for again on each turn, because the last key may have opened another form or changed
  // this one.
  std::vector<Row> Rows() {
    std::vector<Row> rows;
    if (!Browser_.IsOpen()) {
      for (const MenuEntry &e : Browser_.Menu())
        if (e.SetupClass) rows.push_back({{StatementKind::Ref, e.Title, "", "Opens the form \"" + e.Title + "\"."}, true, e});
      return rows;
    }
    for (const ScreenLine &l : Browser_.Screen())
      if (l.Kind != StatementKind::Subtitle && !Trim(l.Prompt).empty()) rows.push_back({l, false, {}});
    return rows;
  }

  std::string Title() {
    if (!Browser_.IsOpen()) return "Setup Menu";
    const std::string form = Browser_.FormTitle();
    return OpenTitle_.empty() || OpenTitle_ == form ? form : OpenTitle_ + " > " + form;
  }

  static std::string ValueText(const ScreenLine &L) {
    switch (L.Kind) {
      case StatementKind::OneOf: return "<" + L.Value + ">";
      case StatementKind::CheckBox: return L.Value;
      case StatementKind::Numeric:
      case StatementKind::String: return "[" + L.Value + "]";
      // A one-line value has no line break, so find gives npos and substr takes it all. The side
      // panel shows the other lines.
      case StatementKind::Text: return L.Value.substr(0, L.Value.find('\n'));
      default: return "";
    }
  }

  // Words of Text in lines of at most Width columns.
  static std::vector<std::string> Wrap(const std::string &Text, int Width) {
    std::vector<std::string> lines;
    // The test is <= so that empty text gives one empty line, and a line break at the very end
    // gives an empty last line.
    for (size_t start = 0; start <= Text.size();) {
      size_t end = Text.find('\n', start);
      if (end == std::string::npos) end = Text.size();
      std::string line;
      for (const std::string &word : Words(Text.substr(start, end - start))) {
        // At Width 10, "one two three" breaks after "one two", as 7 + 1 + 5 is 13. A word longer
        // than Width is not split but gets a line of its own, which Draw cuts off.
        if (!line.empty() && (int)(line.size() + 1 + word.size()) > Width) {
          lines.push_back(line);
          line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
      }
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  static std::vector<std::string> Words(const std::string &Text) {
    std::vector<std::string> words;
    std::string word;
    // The added blank ends the last word, so it needs no separate step after the loop.
    for (char c : Text + " ") {
      if (c == ' ') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    return words;
  }

  void Draw(const std::vector<Row> &Rows) {
    erase();
    const int width = COLS, height = LINES;
    // On 80 by 24 the list is 53 columns wide and rows 2 to 21 hold 20 items. Row 22 is left for
    // messages and row 23 for the key line.
    const int listWidth = width * 2 / 3, top = 2, bottom = height - 3;
    const int page = bottom - top + 1;
    attron(Attr(kTitle, A_REVERSE));
    mvhline(0, 0, ' ', width);
    mvaddnstr(0, 2, Title().c_str(), width - 4);
    attroff(Attr(kTitle, A_REVERSE));
    // The list may have become shorter since the last key, so a cursor past its end moves to the
    // last row.
    if (Cursor_ >= (int)Rows.size()) Cursor_ = Rows.empty() ? 0 : (int)Rows.size() - 1;
    if (Cursor_ < First_) First_ = Cursor_;
    // Scrolls just far enough: with 20 rows showing from 0, a cursor at 25 makes row 6 the first
    // one drawn.
    if (Cursor_ >= First_ + page) First_ = Cursor_ - page + 1;
    for (int i = First_; i < (int)Rows.size() && i < First_ + page; ++i) {
      const ScreenLine &l = Rows[i].Line;
      const bool goes = l.Kind == StatementKind::Ref || l.Kind == StatementKind::Action;
      std::string text = (goes ? "> " : "  ") + SquashBlanks(l.Prompt);
      const std::string value = ValueText(l);
      if (!value.empty()) text += std::string(text.size() < 44 ? 44 - text.size() : 1, ' ') + value;
      if (l.ReadOnly) text += "  (read-only)";
      const int attr = i == Cursor_ ? Attr(kHighlight, A_REVERSE) : A_NORMAL;
      attron(attr);
      mvaddnstr(top + i - First_, 1, text.c_str(), listWidth - 2);
      attroff(attr);
    }
    // The side panel: the highlighted item's help, its range or options.
    mvvline(top, listWidth, ACS_VLINE, page);
    if (!Rows.empty()) {
      const ScreenLine &l = Rows[Cursor_].Line;
      std::string help = PanelText(l);
      if (!l.Range.empty()) help += "\nValues: " + l.Range;
      int y = top;
      attron(Attr(kHelp, A_BOLD));
      for (const std::string &line : Wrap(help, width - listWidth - 3))
        if (y <= bottom) mvaddnstr(y++, listWidth + 2, line.c_str(), width - listWidth - 3);
      attroff(Attr(kHelp, A_BOLD));
    }
    if (Browser_.IsOpen() && Browser_.HasUnsavedChanges()) mvaddstr(bottom + 1, 1, "(unsaved changes)");
    if (!Message_.empty()) {
      attron(Attr(kError, A_BOLD));
      // Column 20 is clear of "(unsaved changes)", which fills columns 1 to 17 of the same row, so
      // both can be shown together.
      mvaddnstr(bottom + 1, 20, Message_.c_str(), width - 21);
      attroff(Attr(kError, A_BOLD));
    }
    attron(Attr(kKeys, A_REVERSE));
    mvhline(height - 1, 0, ' ', width);
    mvaddnstr(height - 1, 0, kKeysLine, width);
    attroff(Attr(kKeys, A_REVERSE));
    refresh();
  }

  // A box in the middle of the screen with Lines in it; the highlighted one
  // is Chosen (-1: none).
  void Box(const std::string &Title, const std::vector<std::string> &Lines, int Chosen) {
    int w = (int)Title.size() + 4;
    for (const std::string &l : Lines) w = std::max(w, (int)l.size() + 4);
    w = std::min(w, COLS - 2);
    const int h = std::min((int)Lines.size() + 2, LINES - 2);
    const int y = (LINES - h) / 2, x = (COLS - w) / 2;
    // The box is drawn over the form without erasing the screen, so its area is blanked first to
    // keep the form from showing through.
    for (int r = 0; r < h; ++r) mvhline(y + r, x, ' ', w);
    attron(Attr(kTitle, A_REVERSE));
    mvhline(y, x, ' ', w);
    mvaddnstr(y, x + 2, Title.c_str(), w - 4);
    attroff(Attr(kTitle, A_REVERSE));
    // The last row of the box stays blank. On a screen too short for all the lines, those past the
    // box are not drawn.
    for (int i = 0; i < (int)Lines.size() && i + 1 < h - 1; ++i) {
      const int attr = i == Chosen ? Attr(kHighlight, A_REVERSE) : A_NORMAL;
      attron(attr);
      mvaddnstr(y + 1 + i, x + 2, Lines[i].c_str(), w - 4);
      attroff(attr);
    }
    refresh();
  }

  // The options of a one-of: -1 when the user backs out.
  int Pick(const std::string &Prompt, const std::vector<std::string> &Options, const std::string &Current) {
    // Stays on the first option when the current value is not among them.
    int chosen = 0;
    for (size_t i = 0; i < Options.size(); ++i)
      if (Options[i] == Current) chosen = (int)i;
    for (;;) {
      // Drawn again on each turn: after a resize the form is redrawn underneath and the box then
      // goes back on top, centred for the new size.
      Box(SquashBlanks(Prompt), Options, chosen);
      const int key = getch();
      if (key == KEY_UP && chosen > 0) --chosen;
      else if (key == KEY_DOWN && chosen + 1 < (int)Options.size()) ++chosen;
      else if (key == '\n' || key == KEY_ENTER) return chosen;
      else if (key == 27) return -1;
      else if (key == KEY_RESIZE) Draw(Rows());
    }
  }

  // A typed value: false when the user backs out.
  bool Type(const ScreenLine &L, std::string *Value) {
    // A number starts empty, so typing replaces the old value, while a text starts with its
    // current value to be edited. The input is not checked here; Select passes it to the browser,
    // which may refuse it.
    std::string text = L.Kind == StatementKind::Numeric ? "" : L.Value;
    const std::string hint = L.Range.empty() ? "" : "Range: " + L.Range;
    for (;;) {
      Box(SquashBlanks(L.Prompt), {hint, "> " + text + "_", "Enter to set, Esc to cancel"}, -1);
      const int key = getch();
      if (key == '\n' || key == KEY_ENTER) return *Value = text, true;
      if (key == 27) return false;
      // Terminals differ in what the backspace key sends, so all three codes are taken.
      if ((key == KEY_BACKSPACE || key == 127 || key == 8) && !text.empty()) text.pop_back();
      else if (key >= 0x20 && key < 0x7F) text.push_back((char)key);
      else if (key == KEY_RESIZE) Draw(Rows());
    }
  }

  // Yes, no or cancel ('y', 'n', 'c').
  char Ask(const std::string &Question) {
    // Enter counts as yes and Esc as cancel; keys without a meaning here ask again.
    for (;;) {
      Box(Question, {"[Y]es  [N]o  [C]ancel"}, -1);
      const int key = getch();
      if (key == 'y' || key == 'Y' || key == '\n') return 'y';
      if (key == 'n' || key == 'N') return 'n';
      if (key == 'c' || key == 'C' || key == 27) return 'c';
    }
  }

  // Success clears the message, so an old error does not stay on the screen after a browser call
  // that worked.
  bool Check(bool Ok) {
    Message_ = Ok ? "" : Browser_.Error();
    return Ok;
  }

  // Toggle means the space bar was pressed: it flips check boxes and opens menu entries, while
  // lists, typed values, references and actions wait for Enter.
  void Select(const Row &R, bool Toggle) {
    const ScreenLine &l = R.Line;
    if (R.Entry) {
      // The commas make this one statement, so a failed open leaves both the title and the cursor
      // as they were.
      if (Check(Browser_.Open(R.Menu))) OpenTitle_ = R.Menu.Title, Cursor_ = First_ = 0;
      return;
    }
    if (l.ReadOnly) return void(Message_ = "\"" + SquashBlanks(l.Prompt) + "\" is read-only");
    std::string value;
    switch (l.Kind) {
      case StatementKind::CheckBox:
        // Asks for the opposite of what is shown: "[X]" is cleared and any other value is ticked.
        Check(Browser_.SetCheck(l.Prompt, l.Value != "[X]"));
        break;
      case StatementKind::OneOf:
        if (Toggle) break;
        if (const int at = Pick(l.Prompt, l.Options, l.Value); at >= 0) Check(Browser_.Choose(l.Prompt, l.Options[at]));
        break;
      case StatementKind::Numeric:
        if (!Toggle && Type(l, &value)) Check(Browser_.SetNumber(l.Prompt, value));
        break;
      case StatementKind::String:
        if (!Toggle && Type(l, &value)) Check(Browser_.SetText(l.Prompt, value));
        break;
      case StatementKind::Ref:
      case StatementKind::Action:
        // A reference leads to another form, so the cursor goes to its top; after an action it
        // stays where it was.
        if (!Toggle && Check(Browser_.Press(l.Prompt))) Cursor_ = l.Kind == StatementKind::Ref ? 0 : Cursor_;
        break;
      default:
        break;
    }
  }

  // Leaving the form set with changes asks first; false: the user cancelled.
  bool MayLeave() {
    if (!Browser_.IsOpen() || !Browser_.HasUnsavedChanges()) return true;
    switch (Ask("Save changes?")) {
      // A failed save or discard gives false as well, so the user stays in the form with the
      // reason in the message row.
      case 'y': return Check(Browser_.Save());
      case 'n': return Check(Browser_.Discard());
      default: return false;
    }
  }

  // Runs until the user leaves; false when changes stayed unsaved.
  bool Loop() {
    for (;;) {
      // Tested before the rows are fetched, so nothing more is drawn or read once an action has
      // asked for a reset.
      if (Browser_.ResetRequested()) return true;
      const std::vector<Row> rows = Rows();
      Draw(rows);
      const int key = getch();
      // One less than the rows Draw shows, 19 against 20 on 24 lines, so PgDn from the top row
      // lands on the last visible one. At least 1 keeps the keys working on a very low terminal.
      const int page = std::max(1, LINES - 5);
      switch (key) {
        case KEY_UP: Cursor_ = std::max(0, Cursor_ - 1); break;
        case KEY_DOWN: Cursor_ = std::min((int)rows.size() - 1, Cursor_ + 1); break;
        case KEY_PPAGE: Cursor_ = std::max(0, Cursor_ - page); break;
        case KEY_NPAGE: Cursor_ = std::max(0, std::min((int)rows.size() - 1, Cursor_ + page)); break;
        case KEY_HOME: Cursor_ = 0; break;
        case KEY_END: Cursor_ = (int)rows.size() - 1; break;
        case '\n':
        case KEY_ENTER:
        case ' ':
          if (!rows.empty()) Select(rows[Cursor_], key == ' ');
          break;
        case 27:  // Esc: back a form, or out of the menu
          if (!Browser_.IsOpen()) return true;
          // Changes are asked about only when Esc would leave the form set; from a later form it
          // goes back without a question.
          if (Browser_.AtFirstForm() && !MayLeave()) break;
          Check(Browser_.Back());
          Cursor_ = First_ = 0;
          break;
        case KEY_F(9):
          Message_ = "this form has no defaults to load";
          break;
        case KEY_F(10):
          // A failed save keeps the menu open with its error showing; with nothing to save, F10
          // simply leaves.
          if (Browser_.IsOpen() && Browser_.HasUnsavedChanges() && !Check(Browser_.Save())) break;
          return true;
        case KEY_RESIZE:
          break;  // drawn again at the top
        default:
          break;
      }
    }
  }

  FormBrowser &Browser_;
  bool Colours_ = false;
  // Both are indexes into the rows: the highlighted one and the first one drawn. Draw moves the
  // second to keep the first in view.
  int Cursor_ = 0, First_ = 0;
  std::string OpenTitle_, Message_;
};

}  // namespace

// Each call uses a new object, so the cursor, title and message start afresh while the state of
// the forms stays in Browser.
bool RunSetupScreen(FormBrowser &Browser) { return SetupScreen(Browser).Run(); }

}  // namespace quna
