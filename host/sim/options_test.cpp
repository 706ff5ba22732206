// The commands' option handling: joined values, refusals and the nearest
// option named for a slip of the keyboard.
#include <gtest/gtest.h>

#include "host/sim/command.h"

namespace quna {
namespace {

// The heading row has an empty usage and so can be neither matched nor suggested. The rest are two
// options with a value and two without; the whole usage text of --chipset returns in the message
// for a lacking value.
const std::vector<SimOption> kOptions = {
    {"", "A heading:"},
    {"--chipset q35|i440fx", "the chipset"},
    {"--measure PATH:MR", "measure a file"},
    {"--json", "JSON"},
    {"--tdx", "a trust domain"},
};

// An empty error marks a case that must succeed. The refused cases leave expanded empty, as it is
// not compared for them.
TEST(CommandOptions, ExpandsJoinedValuesAndRefusesWhatTheCommandDoesNotTake) {
  struct Case {
    std::vector<std::string> args, expanded;
    std::string error;
  } cases[] = {
      {{"--chipset=q35", "--json"}, {"--chipset", "q35", "--json"}, ""},
      {{"--chipset", "q35"}, {"--chipset", "q35"}, ""},
      // A value is taken as it is, even one that looks like an option or holds '='.
      {{"--measure", "--json"}, {"--measure", "--json"}, ""},
      {{"--measure=a=b:2"}, {"--measure", "a=b:2"}, ""},
      {{"--measure="}, {"--measure", ""}, ""},
      {{"FILE", "-", "--"}, {"FILE", "-", "--"}, ""},
      {{"--json=1"}, {}, "--json takes no value"},
      {{"--chipset"}, {}, "--chipset needs a value (--chipset q35|i440fx)"},
      {{"--chipst=q35"}, {}, "unknown option --chipst; did you mean --chipset?"},
      {{"--bogus"}, {}, "unknown option --bogus"},
  };
  for (const Case &c : cases) {
    // ExpandOptions rewrites its words in place, so each case works on a copy. The first word
    // labels a failure, which is why each case needs at least one.
    std::vector<std::string> args = c.args;
    std::string error;
    std::vector<std::string> given;
    EXPECT_EQ(c.error.empty(), ExpandOptions(kOptions, &args, &error, &given)) << c.args[0];
    EXPECT_EQ(c.error, error) << c.args[0];
    if (c.error.empty()) {
      EXPECT_EQ(c.expanded, args) << c.args[0];
    }
  }
}

// The pairs sit on both sides of the two limits, at most two slips and three times the slips
// within the longer word's length. "--chipzzt" has two slips in 9 letters, and 6 <= 9 passes;
// "--chizzzt" has three and is refused by the first limit; "bxxt" has two in 4 letters, and 6 > 4
// is refused by the second.
TEST(CommandOptions, NamesTheNearestWordOnlyForALikelySlip) {
  const std::vector<std::string> words = {"--chipset", "--measure", "--json", "--tdx", "boot", "resume"};
  struct Case {
    const char *word, *nearest;
  } cases[] = {
      {"--chipst", "--chipset"},                                                    // one left out
      {"--chpiset", "--chipset"},                                                   // two swapped
      {"--chipzzt", "--chipset"},                                                   // two wrong
      {"--chizzzt", ""},                                                            // three wrong
      {"--jsno", "--json"},       {"--tdz", "--tdx"}, {"bot", "boot"}, {"br", ""},  // too short to tell
      {"resum", "resume"},        {"xyzzy", ""},      {"bxxt", ""},                 // half of it wrong
  };
  for (const Case &c : cases) EXPECT_EQ(c.nearest, NearestWord(c.word, words)) << c.word;
}

TEST(CommandOptions, HelpColumnsAlignAndWrap) {
  // The longest usage has 29 characters, which is cut to 24 for the column, so the text starts
  // after 28 characters. The --d row then ends exactly at column 79 and stays on one line, where
  // --c, one letter longer, wraps.
  const std::string help = OptionsHelp({{"", "Heading:"},
                                        {"--a", "short"},
                                        {"--very-long-option-name VALUE", "wraps to its own line"},
                                        {"--b X", std::string(100, 'w') + " tail"},
                                        // 25 characters: one blank after it is not enough.
                                        {"--twenty-five-characters-", "own line"},
                                        // 28 + 25 + 1 + 26 is one column past 79.
                                        {"--c", std::string(25, 'a') + " " + std::string(26, 'b')},
                                        {"--d", std::string(25, 'a') + " " + std::string(25, 'b')}});
  // The 100-letter word runs past the width but stays beside --b, since Wrap neither cuts a word
  // nor breaks before the first one; only "tail" moves down.
  EXPECT_EQ(
      "Heading:\n"
      "  --a                       short\n"
      "  --very-long-option-name VALUE\n"
      "                            wraps to its own line\n"
      "  --b X                     " +
          std::string(100, 'w') +
          "\n"
          "                            tail\n"
          "  --twenty-five-characters-\n"
          "                            own line\n"
          "  --c                       " +
          std::string(25, 'a') +
          "\n"
          "                            " +
          std::string(26, 'b') +
          "\n"
          "  --d                       " +
          std::string(25, 'a') + " " + std::string(25, 'b') + "\n",
      help);
}

}  // namespace
}  // namespace quna
