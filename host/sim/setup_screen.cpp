#include "host/sim/setup_screen.h"

#include <curses.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/common/text.h"
#include "host/sim/setup_menu.h"

namespace quna {
namespace {

enum Colour { kTitle = 1, kHighlight, kHelp, kKeys, kError, kNotice };

constexpr int kCtrlC = 3, kEsc = 27;
// Narrower than this, the side panel goes and the help shows on the status line.
constexpr int kPanelMinimum = 16;

// Columns on the screen: UTF-8 continuation bytes take none.
int Columns(const std::string &Text) {
  int n = 0;
  for (char c : Text) n += ((unsigned char)c & 0xC0) != 0x80;
  return n;
}

// Text cut to at most Width columns, never inside a character.
std::string Cut(const std::string &Text, int Width) {
  int n = 0;
  for (size_t i = 0; i < Text.size(); ++i)
    if (((unsigned char)Text[i] & 0xC0) != 0x80 && n++ == Width) return Text.substr(0, i);
  return Text;
}

std::string Padded(const std::string &Text, int Width) {
  const std::string cut = Cut(Text, Width);
  return cut + std::string(std::max(0, Width - Columns(cut)), ' ');
}

// One line of the screen. The cursor rests only on selectable ones: menu
// entries and the questions a user can change or press; subtitles, texts,
// read-only questions and a text's further lines are shown and skipped.
struct Row {
  ScreenLine Line;
  std::string Left, Right;  // the prompt side and the value side
  bool Selectable = false;
  bool Subtitle = false;
  bool Entry = false;  // a menu entry
  MenuEntry Menu;
};

std::string ValueText(const ScreenLine &L) {
  switch (L.kind) {
    case StatementKind::OneOf: return "<" + L.value + ">";
    case StatementKind::CheckBox: return L.value;
    case StatementKind::Numeric:
    case StatementKind::String: return "[" + L.value + "]";
    default: return "";
  }
}

std::vector<std::string> Words(const std::string &Text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : Text + " ") {
    if (c != ' ') {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// Words of Text in lines of at most Width columns.
std::vector<std::string> Wrap(const std::string &Text, int Width) {
  std::vector<std::string> lines;
  for (size_t start = 0; start <= Text.size();) {
    size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    std::string line;
    for (const std::string &word : Words(Text.substr(start, end - start))) {
      if (!line.empty() && Columns(line) + 1 + Columns(word) > Width) {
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

class SetupScreen {
 public:
  SetupScreen(FormBrowser &Browser, const std::string &Notice) : Browser_(Browser), Message_(Notice) {}

  bool Run(std::string *Dropped) {
    std::setlocale(LC_ALL, "");
    Utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    // Once per process: the screen of the boot after a reboot resumes the
    // first one (a second initscr is not allowed).
    static bool started = false;
    if (!started) initscr();
    started = true;
    raw();  // Ctrl-C comes as a key: it asks before anything is dropped
    noecho();
    keypad(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    // NO_COLOR (no-color.org): plain, as on a terminal without colours.
    if (has_colors() && std::getenv("NO_COLOR") == nullptr) {
      start_color();
      use_default_colors();
      init_pair(kTitle, COLOR_WHITE, COLOR_BLUE);
      init_pair(kHighlight, COLOR_BLACK, COLOR_CYAN);
      init_pair(kHelp, COLOR_YELLOW, -1);
      init_pair(kKeys, COLOR_BLACK, COLOR_WHITE);
      init_pair(kError, COLOR_RED, -1);
      init_pair(kNotice, COLOR_GREEN, -1);
      Colours_ = true;
    }
    const bool clean = Loop();
    endwin();
    *Dropped = Dropped_;
    return clean;
  }

 private:
  // Plain is a curses attribute such as reverse or bold that stands in for the colour, so the
  // highlighted row can still be told apart without colours.
  int Attr(Colour C, int Plain) const { return Colours_ ? COLOR_PAIR(C) : Plain; }

  std::vector<Row> Rows() {
    std::vector<Row> rows;
    if (!Browser_.IsOpen()) {
      for (const MenuEntry &e : Browser_.Menu()) {
        if (!e.setup_class) continue;
        Row r;
        r.Line = {StatementKind::Ref, e.title, "", "Opens the form \"" + e.title + "\"."};
        r.Left = "> " + e.title;
        r.Selectable = r.Entry = true;
        r.Menu = e;
        rows.push_back(r);
      }
      return rows;
    }
    for (const ScreenLine &l : Browser_.Screen()) {
      Row r;
      r.Line = l;
      if (l.kind == StatementKind::Subtitle) {
        r.Left = SquashBlanks(l.prompt);
        r.Subtitle = true;
        rows.push_back(r);
        continue;
      }
      if (Trim(l.prompt).empty()) continue;
      const bool goes = l.kind == StatementKind::Ref || l.kind == StatementKind::Action;
      r.Left = (goes ? "> " : "  ") + SquashBlanks(l.prompt);
      if (l.kind != StatementKind::Text) {
        r.Right = ValueText(l);
        r.Selectable = l.selectable;
        rows.push_back(r);
        continue;
      }
      // A text's value may run over lines (a driver's state and messages):
      // each shows, under the first.
      size_t start = 0;
      do {
        const size_t end = std::min(l.value.find('\n', start), l.value.size());
        r.Right = l.value.substr(start, end - start);
        rows.push_back(r);
        r.Left.clear();
        start = end + 1;
      } while (start <= l.value.size());
    }
    return rows;
  }

  std::string Title() {
    if (!Browser_.IsOpen()) return "Setup Menu";
    const std::string form = Browser_.FormTitle();
    return OpenTitle_.empty() || OpenTitle_ == form ? form : OpenTitle_ + " > " + form;
  }

  // The keys that apply here, as many as fit in Width; F10 and Esc always.
  std::string KeysLine(int Width) {
    struct Key {
      const char *Text;
      int Rank;  // the lowest goes first when the line is too narrow
    };
    std::vector<Key> keys = {
        {Utf8_ ? "\u2191\u2193 Move" : "Up/Down Move", 4}, {"PgUp/PgDn Page", 1}, {"Enter Select", 5}};
    if (Browser_.IsOpen()) keys.push_back({"+/- Change", 3});
    keys.push_back({"Esc Back", 6});
    if (Browser_.IsOpen() && Browser_.HasDefaults()) keys.push_back({"F9 Defaults", 2});
    keys.push_back({"F10 Save and Exit", 7});
    for (int drop = 0;; ++drop) {
      std::string line;
      for (const Key &k : keys)
        if (k.Rank > drop) line += std::string(" ") + k.Text + " ";
      if (Columns(line) <= Width || drop == 5) return line;
    }
  }

  void Draw(const std::vector<Row> &Rows) {
    erase();
    const int width = COLS, height = LINES;
    const int top = 2, bottom = std::max(top, height - 4);
    const int page = bottom - top + 1;
    // The list is as wide as its prompts and values need; the help panel
    // takes a third of the screen, or what the list leaves, or goes.
    int promptWidth = 0, valueWidth = 0;
    for (const Row &r : Rows) {
      if (!r.Right.empty()) promptWidth = std::max(promptWidth, Columns(r.Left));
      valueWidth = std::max(valueWidth, Columns(r.Right));
      // Room for every option, so that the panel stays put as the value changes.
      for (const std::string &o : r.Line.options) valueWidth = std::max(valueWidth, Columns(o) + 2);
    }
    // A row: a blank, the prompt, two blanks, the value, and a blank before the panel.
    const int listNeed = promptWidth + valueWidth + 5;
    int panel = std::min(width / 3, width - 1 - listNeed);
    if (panel < kPanelMinimum) panel = 0;
    const int listWidth = panel ? width - 1 - panel : width;
    const int valueColumn = std::min(promptWidth + 3, std::max(2, listWidth - valueWidth - 2));

    attron(Attr(kTitle, A_REVERSE));
    mvhline(0, 0, ' ', width);
    mvaddstr(0, 2, Cut(Title(), width - 4).c_str());
    attroff(Attr(kTitle, A_REVERSE));
    Place(Rows, page);
    for (int i = First_; i < (int)Rows.size() && i < First_ + page; ++i) {
      const Row &r = Rows[i];
      std::string text = r.Right.empty() ? r.Left : Padded(r.Left, valueColumn - 2) + "  " + r.Right;
      if (!r.Subtitle) text = " " + text;
      const int attr = i == Cursor_ ? Attr(kHighlight, A_REVERSE) : r.Subtitle ? A_BOLD : A_NORMAL;
      attron(attr);
      mvaddstr(top + i - First_, 0, Cut(text, listWidth - 1).c_str());
      attroff(attr);
    }
    // More than the screen holds: say so where the list goes on.
    if (First_ > 0) mvaddstr(top - 1, std::max(0, listWidth - 13), Utf8_ ? "\u25b2 more above" : "^ more above");
    if (First_ + page < (int)Rows.size())
      mvaddstr(bottom + 1, std::max(0, listWidth - 13), Utf8_ ? "\u25bc more below" : "v more below");

    const std::string help = Cursor_ >= 0 ? Help(Rows[Cursor_].Line) : "";
    if (panel) {
      for (int y = top; y <= bottom; ++y) mvaddstr(y, listWidth, Utf8_ ? "\u2502" : "|");
      int y = top;
      attron(Attr(kHelp, A_BOLD));
      for (const std::string &line : Wrap(help, panel - 2))
        if (y <= bottom) mvaddstr(y++, listWidth + 2, Cut(line, panel - 2).c_str());
      attroff(Attr(kHelp, A_BOLD));
    }
    // The status line: a message, else (without a panel) the help's first line.
    const int status = height - 2;
    int x = 1;
    if (Browser_.IsOpen() && Browser_.HasUnsavedChanges()) {
      mvaddstr(status, x, Cut("(unsaved changes)", width - 2).c_str());
      x += 19;
    }
    if (!Message_.empty()) {
      const int attr = Error_ ? Attr(kError, A_BOLD) : Attr(kNotice, A_BOLD);
      attron(attr);
      mvaddstr(status, x, Cut(Message_, std::max(0, width - x - 1)).c_str());
      attroff(attr);
    } else if (!panel && !help.empty()) {
      mvaddstr(status, x, Cut(SquashBlanks(help), std::max(0, width - x - 1)).c_str());
    }
    attron(Attr(kKeys, A_REVERSE));
    mvhline(height - 1, 0, ' ', width);
    mvaddstr(height - 1, 0, Cut(KeysLine(width), width).c_str());
    attroff(Attr(kKeys, A_REVERSE));
    refresh();
  }

  static std::string Help(const ScreenLine &L) {
    std::string help = PanelText(L);
    if (!L.range.empty()) help += "\nValues: " + L.range;
    return help;
  }

  // The cursor on a selectable row (or -1 when there is none) and the first
  // row shown such that the cursor is on the screen; the rows above the
  // first selectable one (a subtitle) show whenever the cursor is there.
  void Place(const std::vector<Row> &Rows, int Page) {
    Cursor_ = Nearest(Rows, std::min(Cursor_, (int)Rows.size() - 1));
    if (Cursor_ < 0) return void(First_ = 0);
    if (Cursor_ < First_) First_ = Cursor_;
    if (Cursor_ >= First_ + Page) First_ = Cursor_ - Page + 1;
    if (Step(Rows, Cursor_, -1) == Cursor_ && Cursor_ < Page) First_ = 0;
    First_ = std::max(0, std::min(First_, (int)Rows.size() - Page));
    if (Cursor_ < First_) First_ = Cursor_;
  }

  // The selectable row at or after At, else before it; -1 for none.
  static int Nearest(const std::vector<Row> &Rows, int At) {
    for (int i = std::max(0, At); i < (int)Rows.size(); ++i)
      if (Rows[i].Selectable) return i;
    for (int i = std::min(At, (int)Rows.size() - 1); i >= 0; --i)
      if (Rows[i].Selectable) return i;
    return -1;
  }

  // The next selectable row from At in Direction; At when there is none.
  static int Step(const std::vector<Row> &Rows, int At, int Direction) {
    for (int i = At + Direction; i >= 0 && i < (int)Rows.size(); i += Direction)
      if (Rows[i].Selectable) return i;
    return At;
  }

  // A box in the middle of the screen with Lines in it; the highlighted one
  // is Chosen (-1: none).
  void Box(const std::string &Title, const std::vector<std::string> &Lines, int Chosen) {
    int w = Columns(Title) + 4;
    for (const std::string &l : Lines) w = std::max(w, Columns(l) + 4);
    w = std::min(w, COLS - 2);
    const int h = std::min((int)Lines.size() + 2, LINES - 2);
    const int y = (LINES - h) / 2, x = (COLS - w) / 2;
    for (int r = 0; r < h; ++r) mvhline(y + r, x, ' ', w);
    attron(Attr(kTitle, A_REVERSE));
    mvhline(y, x, ' ', w);
    mvaddstr(y, x + 2, Cut(Title, w - 4).c_str());
    attroff(Attr(kTitle, A_REVERSE));
    for (int i = 0; i < (int)Lines.size() && i + 1 < h - 1; ++i) {
      const int attr = i == Chosen ? Attr(kHighlight, A_REVERSE) : A_NORMAL;
      attron(attr);
      mvaddstr(y + 1 + i, x + 2, Cut(Lines[i], w - 4).c_str());
      attroff(attr);
    }
    refresh();
  }

  // The options of a one-of: -1 when the user backs out.
  int Pick(const std::string &Prompt, const std::vector<std::string> &Options, const std::string &Current) {
    int chosen = 0;
    for (size_t i = 0; i < Options.size(); ++i)
      if (Options[i] == Current) chosen = (int)i;
    for (;;) {
      Box(SquashBlanks(Prompt), Options, chosen);
      const int key = getch();
      if (key == KEY_UP && chosen > 0) --chosen;
      else if (key == KEY_DOWN && chosen + 1 < (int)Options.size()) ++chosen;
      else if (key == '\n' || key == KEY_ENTER) return chosen;
      else if (key == kEsc || key == kCtrlC) return -1;
      else if (key == KEY_RESIZE) Draw(Rows());
    }
  }

  // A typed value: false when the user backs out. A number takes only what
  // a number of its kind is written with: digits, a minus first where the
  // range goes below zero, hexadecimal digits after 0x where it is shown so.
  bool Type(const ScreenLine &L, std::string *Value) {
    const bool number = L.kind == StatementKind::Numeric;
    const bool hex = number && L.value.compare(0, 2, "0x") == 0;
    const bool signedRange = number && !L.range.empty() && L.range[0] == '-';
    std::string text = number ? (hex ? "0x" : "") : L.value;
    const std::string fixed = text;
    for (;;) {
      std::vector<std::string> lines;
      if (number) lines.push_back("Range: " + L.range);
      lines.push_back("> " + text + "_");
      lines.push_back("Enter to set, Esc to cancel");
      Box(SquashBlanks(L.prompt), lines, -1);
      const int key = getch();
      if (key == '\n' || key == KEY_ENTER) return *Value = text, true;
      if (key == kEsc || key == kCtrlC) return false;
      const bool digit = (key >= '0' && key <= '9') || (hex && key < 0x80 && std::isxdigit(key));
      if ((key == KEY_BACKSPACE || key == 127 || key == 8) && text.size() > fixed.size()) text.pop_back();
      else if (number && (digit || (key == '-' && signedRange && text.empty()))) text.push_back((char)key);
      else if (!number && key >= 0x20 && key < 0x7F) text.push_back((char)key);
      else if (key == KEY_RESIZE) Draw(Rows());
    }
  }

  // Yes, no or cancel ('y', 'n', 'c'); 'q' for a second Ctrl-C: leave now.
  char Ask(const std::string &Question) {
    for (;;) {
      Box(Question, {"[Y]es  [N]o  [C]ancel", "Ctrl-C again: leave, dropping them"}, -1);
      const int key = getch();
      if (key == 'y' || key == 'Y' || key == '\n') return 'y';
      if (key == 'n' || key == 'N') return 'n';
      if (key == 'c' || key == 'C' || key == kEsc) return 'c';
      if (key == kCtrlC) return 'q';
      if (key == KEY_RESIZE) Draw(Rows());
    }
  }

  bool Check(bool Ok) {
    Message_ = Ok ? "" : Browser_.Error();
    Error_ = !Ok;
    return Ok;
  }
  void Say(const std::string &Text) { Message_ = Text, Error_ = true; }

  // A change the user made: kept in the list of what a Ctrl-C would drop.
  void Changed(const ScreenLine &L, bool Ok) {
    if (Check(Ok)) NoteChange(Browser_, L.prompt, &Unsaved_);
  }

  void Select(const Row &R, bool Toggle) {
    const ScreenLine &l = R.Line;
    if (R.Entry) {
      if (Check(Browser_.Open(R.Menu))) OpenTitle_ = R.Menu.title, Forward_ = true;
      return;
    }
    std::string value;
    switch (l.kind) {
      case StatementKind::CheckBox: Changed(l, Browser_.SetCheck(l.prompt, l.value != "[X]")); break;
      case StatementKind::OneOf:
        if (Toggle) break;
        if (const int at = Pick(l.prompt, l.options, l.value); at >= 0)
          Changed(l, Browser_.Choose(l.prompt, l.options[at]));
        break;
      case StatementKind::Numeric:
        if (!Toggle && Type(l, &value)) Changed(l, Browser_.SetNumber(l.prompt, value));
        break;
      case StatementKind::String:
        if (!Toggle && Type(l, &value)) Changed(l, Browser_.SetText(l.prompt, value));
        break;
      case StatementKind::Ref:
        if (!Toggle && Check(Browser_.Press(l.prompt))) Forward_ = true;
        break;
      case StatementKind::Action:
        if (!Toggle) Check(Browser_.Press(l.prompt));
        break;
      default: break;
    }
  }

  // Leaving the form set with changes asks first; false: the user cancelled.
  // A second Ctrl-C leaves at once, dropping the changes with a word.
  bool MayLeave(bool *Now) {
    if (!Browser_.IsOpen() || !Browser_.HasUnsavedChanges()) return true;
    switch (Ask("Save changes?")) {
      case 'y': return Check(Browser_.Save());
      case 'n': return Check(Browser_.Discard());
      case 'q':
        Dropped_ = Unsaved_.empty() ? "dropped the unsaved changes of \"" + Browser_.FormTitle() + "\""
                                    : "dropped the " + UnsavedWarning(Unsaved_);
        Browser_.Discard();
        *Now = true;
        return true;
      default: return false;
    }
  }

  // Where the cursor was on each form behind the current one, so that going
  // back returns to the item the user came from.
  void Remember() {
    const int depth = Browser_.IsOpen() ? 1 + (int)Browser_.FormDepth() : 0;
    const std::string form = Browser_.IsOpen() ? Browser_.FormTitle() : "";
    if (depth == Depth_ && form == Form_) return;
    if ((int)Positions_.size() <= Depth_) Positions_.resize(Depth_ + 1);
    Positions_[Depth_] = {Cursor_, First_};
    if (depth < Depth_ && !Forward_ && depth < (int)Positions_.size()) {
      Cursor_ = Positions_[depth].first;
      First_ = Positions_[depth].second;
    } else {
      Cursor_ = First_ = 0;
    }
    Depth_ = depth;
    Form_ = form;
    Forward_ = false;
  }

  // Runs until the user leaves; false when changes were dropped or stayed unsaved.
  bool Loop() {
    for (;;) {
      if (Browser_.ResetRequested()) return true;
      if (!Browser_.IsOpen() || !Browser_.HasUnsavedChanges()) Unsaved_.clear();
      Remember();
      const std::vector<Row> rows = Rows();
      Draw(rows);
      const int key = getch();
      const int page = std::max(1, LINES - 5);
      if (key != KEY_RESIZE) Message_.clear();
      const bool any = Cursor_ >= 0;
      switch (key) {
        case KEY_UP:
          if (any) Cursor_ = Step(rows, Cursor_, -1);
          break;
        case KEY_DOWN:
          if (any) Cursor_ = Step(rows, Cursor_, 1);
          break;
        case KEY_PPAGE: Cursor_ = Nearest(rows, std::max(0, Cursor_ - page)); break;
        case KEY_NPAGE: Cursor_ = Nearest(rows, std::min((int)rows.size() - 1, Cursor_ + page)); break;
        case KEY_HOME: Cursor_ = Nearest(rows, 0); break;
        case KEY_END: Cursor_ = Nearest(rows, (int)rows.size() - 1); break;
        case '\n':
        case KEY_ENTER:
        case ' ':
          if (any) Select(rows[Cursor_], key == ' ');
          break;
        case '+':
        case '-':
          if (any && !rows[Cursor_].Entry)
            Changed(rows[Cursor_].Line, Browser_.Adjust(rows[Cursor_].Line.prompt, key == '+' ? 1 : -1));
          break;
        case kEsc:      // back a form, or out of the menu
        case kCtrlC: {  // out of the menu, asking about changes first
          if (!Browser_.IsOpen()) return true;
          bool now = false;
          if ((key == kCtrlC || Browser_.AtFirstForm()) && !MayLeave(&now)) break;
          if (now) return false;
          if (key == kCtrlC) return true;
          Check(Browser_.Back());
          break;
        }
        case KEY_F(9):
          if (!Browser_.IsOpen() || !Browser_.HasDefaults()) Say("this form has no defaults to load");
          else if (Check(Browser_.LoadDefaults())) Message_ = "the form's defaults are loaded", Error_ = false;
          break;
        case KEY_F(10):
          if (Browser_.IsOpen() && Browser_.HasUnsavedChanges() && !Check(Browser_.Save())) break;
          return true;
        default: break;  // KEY_RESIZE among them: drawn again at the top
      }
    }
  }

  FormBrowser &Browser_;
  bool Colours_ = false;
  bool Utf8_ = false;  // the terminal's characters: box and arrow symbols, else ASCII
  int Cursor_ = 0, First_ = 0;
  std::string OpenTitle_;
  std::string Message_;
  bool Error_ = false;  // Message_ is an error, not a notice
  // The place on screen: how deep in forms (0 the menu), which form, and
  // where the cursor was at each depth behind.
  int Depth_ = 0;
  std::string Form_;
  bool Forward_ = false;  // the last move went into a form
  std::vector<std::pair<int, int>> Positions_;
  std::vector<UnsavedChange> Unsaved_;
  std::string Dropped_;
};

}  // namespace

bool RunSetupScreen(FormBrowser &Browser, const std::string &Notice, std::string *Dropped) {
  return SetupScreen(Browser, Notice).Run(Dropped);
}

}  // namespace quna
