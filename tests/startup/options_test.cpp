// The option parser on its own: what each argument list yields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/options.h"

namespace quorvane {
namespace {

using args = std::vector<std::string>;

// Runs parseOptions over tables of argument lists and compares the status, values and message it
// returns. Accepted lists are held as parsedCase rows, whose wanted options are built by with() or
// verboseOnly() on top of the defaults; rejected lists and help requests have a table of their own
// that looks at the message instead. The tests cover spellings, truth values, where parsing stops
// and which fault is reported. No state passes from one row to the next, so rows can be added or
// moved freely.
struct parsedCase {
    args in;
    options want;
};

// keyEnv defaults to defaultKeyEnv, not "", because that is what parsing yields when -key-env is
// absent; a row expecting an empty name must pass "" itself.
options with(std::string mode, std::string listen, std::string forward, std::string keyFile = "",
             std::string keyEnv = std::string(defaultKeyEnv), bool verbose = false) {
    // The values are matched by position and five of them are strings, so swapping two of those
    // members in options would still compile but compare the wrong fields.
    return {std::move(mode), std::move(listen), std::move(forward), std::move(keyFile), std::move(keyEnv), verbose};
}

options verboseOnly(bool on) {
    options o;
    o.verbose = on;
    return o;
}

TEST(ParseOptions, ReadsValuesInEveryAcceptedSpelling) {
    const parsedCase cases[] = {
        {{}, options{}},
        {{"-mode", "server", "-listen", ":1", "-forward", "h:2"}, with("server", ":1", "h:2")},
        {{"--mode=server", "--listen", ":1", "-forward=h:2"}, with("server", ":1", "h:2")},
        {{"-key-file", "/k", "--key-env=OTHER"}, with("", "", "", "/k", "OTHER")},
        // the value after "=" may hold anything, "=" included, or nothing
        {{"-mode=a=b"}, with("a=b", "", "")},
        {{"-mode="}, with("", "", "")},
        {{"-key-env="}, with("", "", "", "", "")},
        // a separate value is taken whatever it holds
        {{"-mode", "-verbose"}, with("-verbose", "", "")},
        {{"-mode", "--"}, with("--", "", "")},
        {{"-mode", "-h"}, with("-h", "", "")},
        {{"-mode", ""}, with("", "", "")},
        {{"-mode", "-nosuch", "-listen", ":1"}, with("-nosuch", ":1", "")},
        // last value wins
        {{"-mode", "client", "-mode=server"}, with("server", "", "")},
        {{"-verbose", "-verbose=false"}, verboseOnly(false)},
        {{"-verbose=0", "--verbose"}, verboseOnly(true)},
    };
    for (const parsedCase& c : cases) {
        parsedOptions got = parseOptions("quorvane", c.in);
        std::string label = ::testing::PrintToString(c.in);
        // A wrong status ends the whole test, since the values below would mean little; the field
        // checks use EXPECT so that one row can show several differences.
        ASSERT_EQ(got.status, parseStatus::ok) << label << "\n" << got.message;
        EXPECT_EQ(got.message, "") << label;
        EXPECT_EQ(got.values.mode, c.want.mode) << label;
        EXPECT_EQ(got.values.listen, c.want.listen) << label;
        EXPECT_EQ(got.values.forward, c.want.forward) << label;
        EXPECT_EQ(got.values.keyFile, c.want.keyFile) << label;
        EXPECT_EQ(got.values.keyEnv, c.want.keyEnv) << label;
        EXPECT_EQ(got.values.verbose, c.want.verbose) << label;
    }
}

TEST(ParseOptions, KnowsTheTruthValuesOfVerbose) {
    for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
        parsedOptions got = parseOptions("q", {std::string("-verbose=") + on});
        ASSERT_EQ(got.status, parseStatus::ok) << on;
        EXPECT_TRUE(got.values.verbose) << on;
    }
    for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
        // The leading -verbose turns the option on first, so a false result proves that the second
        // argument was read and isn't just the default.
        parsedOptions got = parseOptions("q", {"-verbose", std::string("--verbose=") + off});
        ASSERT_EQ(got.status, parseStatus::ok) << off;
        EXPECT_FALSE(got.values.verbose) << off;
    }
    // Case and spacing count: "tRUE" and " true" are refused although "true", "True" and "TRUE"
    // pass.
    for (const char* bad : {"", "yes", "no", "on", "tRUE", "2", " true", "true "}) {
        parsedOptions got = parseOptions("q", {std::string("-verbose=") + bad});
        ASSERT_EQ(got.status, parseStatus::failed) << bad;
        // The message goes on after its first line, so only the text before the first line feed is
        // compared; without a line feed, find gives npos and substr keeps it all.
        EXPECT_EQ(got.message.substr(0, got.message.find('\n')),
                  "invalid boolean value \"" + std::string(bad) + "\" for -verbose: parse error");
    }
}

// -verbose takes a value only after "=". In "-verbose false -mode server" the word "false" is
// therefore the first non-option: verbose stays true, parsing stops there and mode remains empty.
TEST(ParseOptions, StopsAtTheFirstArgumentThatIsNoOption) {
    // Whatever follows the stop is ignored, even options and undefined names.
    const parsedCase cases[] = {
        {{"-mode", "a", "server", "-listen", ":1"}, with("a", "", "")},
        {{"-mode", "a", "", "-listen", ":1"}, with("a", "", "")},
        {{"-mode", "a", "-", "-listen", ":1"}, with("a", "", "")},
        {{"-mode", "a", "--", "-listen", ":1"}, with("a", "", "")},
        {{"--", "--", "-nosuch"}, options{}},
        {{"-verbose", "false", "-mode", "server"}, verboseOnly(true)},
        {{"-verbose", "true", "-nosuch"}, verboseOnly(true)},
        {{"-mode=a", "x", "-h"}, with("a", "", "")},
    };
    for (const parsedCase& c : cases) {
        parsedOptions got = parseOptions("quorvane", c.in);
        std::string label = ::testing::PrintToString(c.in);
        // An ok status also shows that a -nosuch or -h behind the stopping point was not examined,
        // as either would otherwise change the status.
        ASSERT_EQ(got.status, parseStatus::ok) << label << "\n" << got.message;
        EXPECT_EQ(got.values.mode, c.want.mode) << label;
        EXPECT_EQ(got.values.listen, c.want.listen) << label;
        EXPECT_EQ(got.values.verbose, c.want.verbose) << label;
    }
}

// Arguments are judged from left to right, so "-nosuch -h" fails while "-help -nosuch" gives help.
// An undefined or incomplete option is named with one dash however it was typed (--key-file
// becomes -key-file), whereas bad syntax is quoted as written (---mode).
TEST(ParseOptions, ReportsTheFirstFaultOnly) {
    const struct {
        args in;
        parseStatus status;
        std::string firstLine;
    } cases[] = {
        {{"-h"}, parseStatus::help, "Usage of prog:"},
        {{"-help"}, parseStatus::help, "Usage of prog:"},
        {{"--h"}, parseStatus::help, "Usage of prog:"},
        {{"-h=no"}, parseStatus::help, "Usage of prog:"},
        {{"-mode", "x", "-help", "-nosuch"}, parseStatus::help, "Usage of prog:"},
        {{"-nosuch", "-h"}, parseStatus::failed, "flag provided but not defined: -nosuch"},
        {{"-Mode", "x"}, parseStatus::failed, "flag provided but not defined: -Mode"},
        {{"-mode x"}, parseStatus::failed, "flag provided but not defined: -mode x"},
        {{"-nosuch=1"}, parseStatus::failed, "flag provided but not defined: -nosuch"},
        {{"-listen", ":1", "-mode"}, parseStatus::failed, "flag needs an argument: -mode"},
        {{"--key-file"}, parseStatus::failed, "flag needs an argument: -key-file"},
        {{"-verbose=", "-nosuch"}, parseStatus::failed, "invalid boolean value \"\" for -verbose: parse error"},
        {{"---mode", "x"}, parseStatus::failed, "bad flag syntax: ---mode"},
        {{"-=x"}, parseStatus::failed, "bad flag syntax: -=x"},
        {{"--=x"}, parseStatus::failed, "bad flag syntax: --=x"},
        {{"-mode=a", "--=", "-h"}, parseStatus::failed, "bad flag syntax: --="},
    };
    for (const auto& c : cases) {
        // The name "prog" comes back in the usage heading, which shows that the heading is built
        // from this argument.
        parsedOptions got = parseOptions("prog", c.in);
        std::string label = ::testing::PrintToString(c.in);
        EXPECT_EQ(got.status, c.status) << label;
        EXPECT_EQ(got.message.substr(0, got.message.find('\n')), c.firstLine) << label;
        // Every fault is followed by the option list.
        EXPECT_NE(got.message.find("Usage of prog:\n  -forward string\n"), std::string::npos) << label;
    }
}

}  // namespace
}  // namespace quorvane
