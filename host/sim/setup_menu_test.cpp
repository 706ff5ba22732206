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
  for (const Case &c : cases) {
    std::vector<std::string> words;
    ASSERT_TRUE(SplitCommand(c.Line, &words)) << c.Line;
    EXPECT_EQ(words, c.Words) << c.Line;
  }
  std::vector<std::string> words;
  EXPECT_FALSE(SplitCommand("open \"Driver Health", &words));
}

TEST(SetupMenu, AScriptErrorNamesItsLineAndWhy) {
  DxeCore core;
  FormBrowser browser(core);
  std::ostringstream out;
  SetupMenu menu(browser, out);
  struct Case {
    const char *Script;
    const char *Error;  // empty: the script passes
  } cases[] = {
      {"menu\nexpect Setup Menu\n# a comment\n\nshow\n", ""},
      {"menu\nopen \"No Such Form\"\n", "demo:2: open: no form set titled \"No Such Form\""},
      {"expect Setup Menu\nexpect Nowhere\n", "demo:2: expect: the screen does not show \"Nowhere\""},
      {"set Count 5\n", "demo:1: set: no form is open"},
      {"check a maybe\n", "demo:1: check: no form is open"},
      {"frobnicate\n", "demo:1: unknown command \"frobnicate\""},
      {"open \"unterminated\n", "demo:1: unterminated quote"},
      {"show extra\n", "demo:1: show takes 0 arguments, got 1"},
  };
  for (const Case &c : cases) {
    std::istringstream in(c.Script);
    const bool ok = menu.RunScript(in, "demo");
    EXPECT_EQ(ok, c.Error[0] == '\0') << c.Script;
    if (!ok) {
      EXPECT_EQ(menu.Error(), c.Error) << c.Script;
    }
  }
}

}  // namespace
}  // namespace quna
