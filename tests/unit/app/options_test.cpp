/*
 * Runs ParseOptions over a table of argument lists and compares either the error line, the request
 * for help, or the resulting options. Expected options are built from the defaults by small setter
 * functions, so a row names only what its arguments change. A second test pins the layout and
 * order of the printed option list.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

struct Case {
  std::vector<std::string> args;
  // Messages name an option with one dash, however it was typed: "--nope=1" is reported as -nope.
  // Syntax errors quote the argument unchanged.
  std::string error;  // expected parse error line, empty for none
  bool help = false;
  Options expected{};
};

// Starts from the default options and applies the setters from left to right, so a later one wins
// over an earlier one for the same field.
Options with(auto... setters) {
  Options o;
  (setters(o), ...);
  return o;
}

TEST(ParseOptions, Table) {
  // Takes a pointer to a member, so one helper serves all the boolean options.
  const auto on = [](bool Options::*f) { return [f](Options& o) { o.*f = true; }; };
  const auto config = [](std::string v) { return [v](Options& o) { o.config = v; }; };
  // Parsing ends at the first word that is not an option, at "-" and at "--", so a "--version"
  // after them has no effect. A string option takes the next argument even if that starts with a
  // dash, as in "--config -x", while a boolean takes a value only after "=". When an option is
  // repeated, the last value holds: "--mono=T --mono=0" leaves mono off.
  const std::vector<Case> cases = {
      {{}, "", false, {}},
      {{"--version"}, "", false, with(on(&Options::version))},
      {{"-version", "-version"}, "", false, with(on(&Options::version))},
      {{"--mono=false"}, "", false, {}},
      {{"--mono=T", "--mono=0"}, "", false, {}},
      {{"-mono=1", "--foreground=TRUE"}, "", false, with(on(&Options::mono), on(&Options::foreground))},
      {{"--config", "-x"}, "", false, with(config("-x"))},
      {{"--config=a.json"}, "", false, with(config("a.json"))},
      {{"-config="}, "", false, {}},
      {{"--config", "a", "--config", "b"}, "", false, with(config("b"))},
      {{"word", "--version"}, "", false, {}},
      {{"-", "--version"}, "", false, {}},
      {{"--", "--version"}, "", false, {}},
      {{"--show-pid", "--", "-x"}, "", false, with(on(&Options::showPid))},
      {{"--mono", "true"}, "", false, with(on(&Options::mono))},  // "true" is a word that ends parsing
      {{"-x"}, "flag provided but not defined: -x", false, {}},
      {{"--nope=1"}, "flag provided but not defined: -nope", false, {}},
      {{"---mono"}, "bad flag syntax: ---mono", false, {}},
      {{"-=mono"}, "bad flag syntax: -=mono", false, {}},
      {{"--=x"}, "bad flag syntax: --=x", false, {}},
      {{"--config"}, "flag needs an argument: -config", false, {}},
      {{"--mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error", false, {}},
      {{"--mono="}, "invalid boolean value \"\" for -mono: parse error", false, {}},
      {{"-h"}, "", true, {}},
      {{"--h=1"}, "", true, {}},
      {{"-help"}, "", false, with(on(&Options::help))},
      {{"--check", "-mono"}, "", false, with(on(&Options::check), on(&Options::mono))},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // The arguments go in without a program name; the first one is already parsed as an option.
    const ParsedOptions parsed = ParseOptions(c.args);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.helpRequested, c.help);
    // After an error or a request for help the options are not compared, so the table makes no
    // promise about their content.
    if (!c.error.empty() || c.help) continue;
    const Options& o = parsed.options;
    EXPECT_EQ(o.foreground, c.expected.foreground);
    EXPECT_EQ(o.daemon, c.expected.daemon);
    EXPECT_EQ(o.showPid, c.expected.showPid);
    EXPECT_EQ(o.showcfg, c.expected.showcfg);
    EXPECT_EQ(o.passphrase, c.expected.passphrase);
    EXPECT_EQ(o.help, c.expected.help);
    EXPECT_EQ(o.version, c.expected.version);
    EXPECT_EQ(o.check, c.expected.check);
    EXPECT_EQ(o.mono, c.expected.mono);
    EXPECT_EQ(o.config, c.expected.config);
  }
}

TEST(OptionList, SortedWithDescriptions) {
  const std::string list = OptionList("./pq");
  EXPECT_TRUE(list.starts_with("Usage of ./pq:\n  -check\n    \tCheck the configuration without starting the tunnels.\n"
                               "  -config string\n    \tSpecify a configuration file.\n  -daemon\n"));
  EXPECT_TRUE(list.ends_with("  -version\n    \tDisplay version information.\n"));
  // A dash sorts before a letter, so show-pid comes before showcfg.
  EXPECT_LT(list.find("-show-pid\n"), list.find("-showcfg\n"));
}

}  // namespace
}  // namespace pellaquin
