/*
 * Turns a table of option rows into help text and checks a command line against the same table. A
 * row's usage text drives both: the part before its first blank is the option's name, and a blank
 * means that it takes a value. ExpandOptions splits joined values into words of their own and, for
 * an unknown option, asks NearestWord, which ranks the known names by edit distance. No state is
 * kept between calls.
 */
#include <algorithm>

#include "host/sim/command.h"

namespace quna {
namespace {

constexpr size_t kHelpWidth = 79;

// "--measure PATH:MR" names "--measure" and takes a value.
std::string OptionName(const SimOption &o) { return o.usage.substr(0, o.usage.find(' ')); }
bool TakesValue(const SimOption &o) { return o.usage.find(' ') != std::string::npos; }
bool IsOption(const SimOption &o) { return o.usage.rfind("--", 0) == 0; }

// Levenshtein distance, with a transposition counted as one slip.
size_t EditDistance(const std::string &a, const std::string &b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b, so row 0 and
  // column 0 are plain lengths.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // Without this case "jsno" for "json" would cost two substitutions; the swap makes it one
      // slip.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// Text wrapped to Width columns, every line after the first indented by Indent.
std::string Wrap(const std::string &text, size_t indent, size_t width) {
  std::string out, line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    // line is held without its indent, so the indent is added to the sum. A word too long for any
    // line is kept whole, and an empty line is not broken off before it.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

}  // namespace

std::string NearestWord(const std::string &word, const std::vector<std::string> &candidates) {
  std::string best;
  size_t best_distance = 3;  // two slips at most
  for (const std::string &c : candidates) {
    // "bot" for "boot" is one slip, and 3 <= 4 passes; "bxxt" is two, and 6 > 4 fails. On a tie
    // the earlier candidate stays.
    const size_t d = EditDistance(word, c);
    // Short words are near everything: a slip must leave most of the word.
    if (d < best_distance && d * 3 <= std::max(word.size(), c.size())) best = c, best_distance = d;
  }
  return best;
}

std::string OptionsHelp(const std::vector<SimOption> &options) {
  size_t column = 0;
  for (const SimOption &o : options) column = std::max(column, o.usage.size());
  column = std::min<size_t>(column, 24) + 4;  // two blanks before, at least two after
  std::string out;
  for (const SimOption &o : options) {
    if (o.usage.empty()) {
      out += o.text + "\n";
      continue;
    }
    std::string line = "  " + o.usage;
    // With column at its limit of 28, a usage of 24 letters fills 26 and leaves two blanks; one of
    // 25 moves its text to the next line.
    if (line.size() + 2 > column) line += "\n" + std::string(column, ' ');
    else line += std::string(column - line.size(), ' ');
    out += line + Wrap(o.text, column, kHelpWidth) + "\n";
  }
  return out;
}

bool ExpandOptions(const std::vector<SimOption> &options, std::vector<std::string> *args, std::string *error,
                   std::vector<std::string> *given) {
  // Results gather in out and reach *args only at the end, so a refusal leaves the caller's words
  // alone; given may by then hold the names already accepted.
  std::vector<std::string> names, out;
  for (const SimOption &o : options)
    if (IsOption(o)) names.push_back(OptionName(o));
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string &a = (*args)[i];
    // Single-dash words and a lone "--" pass through as they are, and options after "--" are still
    // checked.
    if (a.rfind("--", 0) != 0 || a == "--") {
      out.push_back(a);
      continue;
    }
    const size_t equals = a.find('=');
    const std::string name = a.substr(0, equals);
    const auto found = std::find_if(options.begin(), options.end(),
                                    [&](const SimOption &o) { return IsOption(o) && OptionName(o) == name; });
    if (found == options.end()) {
      const std::string near = NearestWord(name, names);
      *error = "unknown option " + name + (near.empty() ? "" : "; did you mean " + near + "?");
      return false;
    }
    out.push_back(name);
    if (given) given->push_back(name);
    if (!TakesValue(*found)) {
      if (equals != std::string::npos) return *error = name + " takes no value", false;
    } else if (equals != std::string::npos) {
      out.push_back(a.substr(equals + 1));
    } else if (i + 1 < args->size()) {
      out.push_back((*args)[++i]);
    } else {
      return *error = name + " needs a value (" + found->usage + ")", false;
    }
  }
  *args = out;
  return true;
}

}  // namespace quna
