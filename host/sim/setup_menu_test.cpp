/*
 * Checks the parts of the line mode that need no form: splitting a line into words, choosing an
 * item by name, reading script lines, and the message a failing script leaves. The first three are
 * called directly, while the script test drives a whole SetupMenu over a DxeCore that nothing was
 * loaded into. Most checks are tables whose rows pair an input with its exact result, so rewording
 * a message in the menu means changing its row here too.
 */
#include "host/sim/setup_menu.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quna {
namespace {

TEST(SplitCommand, QuotesKeepBlanks) {
  struct Case {
    const char *Line;
    std::vector<std::string> Words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"show", {"show"}},
      {"  set  Count   5 ", {"set", "Count", "5"}},
      {"choose \"Change Preferred Resolution for Next Boot\" \"800x600\"",
       {"choose", "Change Preferred Resolution for Next Boot", "800x600"}},
      {"open \"\"", {"open", ""}},
      {"\tpress\t\"Add VLAN\"", {"press", "Add VLAN"}},
  };
  // A fresh vector for each row keeps one line's words out of the next comparison.
  for (const Case &c : cases) {
    std::vector<std::string> words;
    ASSERT_TRUE(SplitCommand(c.Line, &words)) << c.Line;
    EXPECT_EQ(words, c.Words) << c.Line;
  }
  // The quote opened before Driver never closes, so the split must be refused; what is left in
  // words is not checked.
  std::vector<std::string> words;
  EXPECT_FALSE(SplitCommand("open \"Driver Health", &words));
}

TEST(SetupMenu, AScriptErrorNamesItsLineAndWhy) {
  DxeCore core;
  FormBrowser browser(core);
  std::ostringstream out;
  // The menu keeps references to browser and out, so both are declared before it and outlive it.
  // All rows share this one menu, so a row must pass whatever state the earlier ones left.
  SetupMenu menu(browser, out);
  struct Case {
    const char *Script;
    const char *Error;  // empty: the script passes
  } cases[] = {
      {"menu\nexpect Setup Menu\n# a comment\n\nshow\n", ""},
      {"menu\nopen \"No Such Form\"\n", "demo:2: open: no form \"No Such Form\"; the forms are none"},
      {"expect Setup Menu\nexpect Nowhere\n", "demo:2: expect: the screen does not show \"Nowhere\""},
      {"set Count 5\n", "demo:1: set: no form is open"},
      {"check a maybe\n", "demo:1: check: no form is open"},
      {"frobnicate\n",
       "demo:1: unknown command \"frobnicate\"; the commands are menu, open, goto, press, set, text, check, "
       "choose, help, show, back, save, discard, expect, expect-not, handles, drivers, devtree, memmap, quit"},
      {"expect-not Setup Menu\n", "demo:1: expect-not: the screen shows \"Setup Menu\""},
      {"expect-not Nowhere\nexpect   Setup    Menu\n", ""},
      {"show\r\nexpect Setup Menu\r\nfrobnicate\r\n",
       "demo:3: unknown command \"frobnicate\"; the commands are menu, "
       "open, goto, press, set, text, check, choose, help, show, back, save, discard, expect, expect-not, handles, "
       "drivers, devtree, memmap, quit"},
      {"show\nquit\nfrobnicate\n", ""},
      {"press Add VLAN\n",
       "demo:1: press takes 1 argument, got 2 (a prompt with blanks goes in double quotes: press \"Add VLAN\")"},
      {"open \"unterminated\n", "demo:1: unterminated quote"},
      {"show extra\n", "demo:1: show takes 0 arguments, got 1"},
  };
  for (const Case &c : cases) {
    std::istringstream in(c.Script);
    const bool ok = menu.RunScript(in, "demo");
    // An empty Error means the script must pass. The row with quit passes although an unknown
    // command follows, since quit ends the script first.
    EXPECT_EQ(ok, c.Error[0] == '\0') << c.Script;
    if (!ok) {
      EXPECT_EQ(menu.Error(), c.Error) << c.Script;
    }
  }
}

// The order matters where readings collide: "3" gives index 4, the item with that text, not the
// third item, and "1" gives index 0 although "1024x768" also starts with 1.
TEST(PickByName, ExactTextThenNumberThenAUniquePrefix) {
  const std::vector<std::string> items = {"VLAN ID", "Priority", "Add VLAN", "Add  Route", "3", "1024x768"};
  struct Case {
    const char *Name;
    int Index;        // -1: refused
    const char *Why;  // for a refusal
  } cases[] = {
      {"VLAN ID", 0, ""},
      {"  VLAN   ID ", 0, ""},  // runs of blanks are one
      {"Add Route", 3, ""},
      {"3", 4, ""},  // a prompt that reads as a number is itself first
      {"1", 0, ""},
      {"6", 5, ""},
      {"0", -1, "no item numbered 0 (1 to 6)"},
      {"7", -1, "no item numbered 7 (1 to 6)"},
      {"1024", 5, ""},  // past the items, a number may start a prompt
      {"Pri", 1, ""},
      {"Add V", 2, ""},
      {"Add", -1, "\"Add\" fits several items: \"Add VLAN\", \"Add Route\""},
      {"vlan id", -1,
       "no item \"vlan id\"; the items are \"VLAN ID\", \"Priority\", \"Add VLAN\", \"Add Route\", \"3\", "
       "\"1024x768\""},
      {"", -1,
       "no item \"\"; the items are \"VLAN ID\", \"Priority\", \"Add VLAN\", \"Add Route\", \"3\", \"1024x768\""},
  };
  for (const Case &c : cases) {
    std::string why;
    EXPECT_EQ(PickByName(items, c.Name, "item", &why), c.Index) << c.Name;
    // The reason is compared for refusals only.
    if (c.Index < 0) {
      EXPECT_EQ(why, c.Why) << c.Name;
    }
  }
}

TEST(CommandSource, LinesEndWithLfOrCrLfAndAreCounted) {
  std::istringstream in("show\r\n\r\nback\nlast");
  CommandSource source(in, "s");
  std::vector<std::string> lines;
  for (std::string line; source.Next(&line);) lines.push_back(line);
  // The second line holds only a carriage return and must come out empty, and "last" counts
  // without a line end, which makes four.
  EXPECT_EQ(lines, (std::vector<std::string>{"show", "", "back", "last"}));
  EXPECT_EQ(source.LineNumber(), 4);
}

}  // namespace
}  // namespace quna
