// The command line, black-box: the real binary, its exit status and its
// exact standard error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "common/net/udp.h"
#include "startup/options.h"
#include "support/process.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the program once per table row and compares how it ended with what the row expects. The
// tests build arrays of rows and pass each row to check(), which starts the process and compares
// its exit status and both output streams. The program works in a fixed order: options, key,
// forward address, listen address, mode. A message from a later step therefore proves that the
// earlier ones passed. No row describes a relay that could really start, so every run is expected
// to end by itself, often through a deliberately invalid mode such as "Server".
TEST(CommandLine, NoArgumentsPrintsUsage) {
    finished f = run({});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, std::string(usageText));
    EXPECT_EQ(f.out, "");
}

// Spelled out here rather than taken from usageText, which the test above compares with. A change
// of wording in the program's constant therefore fails the rows until this copy is changed too.
const std::string usage =
    "Usage:\n"
    "  Server: quorvane -mode server -listen :51821 -forward 127.0.0.1:51820 -key-file /etc/quorvane/key\n"
    "  Client: quorvane -mode client -listen 127.0.0.1:51821 -forward SERVER:51821 -key-file ./key\n"
    "  (or set QUORVANE_KEY env var instead of -key-file)\n";

// The heading follows the name the program was invoked by, hence the parameter: a row with argv0
// "q" expects "Usage of q:". Spaces and tabs count, because the text is compared byte for byte.
std::string optionsOf(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -forward string\n"
           "    \tAddress to forward to (e.g. 127.0.0.1:51820)\n"
           "  -key-env string\n"
           "    \tEnvironment variable containing the pre-shared key (default \"QUORVANE_KEY\")\n"
           "  -key-file string\n"
           "    \tPath to file containing the pre-shared key\n"
           "  -listen string\n"
           "    \tAddress to listen on (e.g. :51821)\n"
           "  -mode string\n"
           "    \tMode: 'client' or 'server'\n"
           "  -verbose\n"
           "    \tEnable verbose logging\n";
}

using environment = std::map<std::string, std::string>;
// For rows that must get past the key step, or that show the key makes no difference. A row with
// an empty environment and no key file gets no further than noKey.
const environment withKey{{"QUORVANE_KEY", "s3cret"}};

// One run of the binary. Exactly one of raw and logged describes standard
// error: raw is compared byte for byte (usage text, option parser), logged
// lists the messages of time-stamped lines in order.
struct row {
    // Appears in the trace of a failure and in the line printed for a row left out under wine, so
    // it should tell the row from its neighbours.
    std::string name;
    std::vector<std::string> args;
    environment env;
    int status;
    // When this is set, check() ignores logged. When it is not, logged is compared even if it is
    // empty.
    std::optional<std::string> raw;
    std::vector<std::string> logged;
    // Unset in most rows. A row that sets it is not run under wine, whatever notUnderWine says.
    std::optional<std::string> argv0 = {};
    const char* notUnderWine = nullptr;  // why wine cannot run this row
};

// Uses only non-fatal expectations, so one wrong row reports all its differences and the rows
// after it still run.
void check(const row& r) {
    SCOPED_TRACE(r.name);
    // A reason is worked out on every platform but takes effect only under wine. The argv0 reason
    // comes first when a row has both.
    const char* skip = r.argv0 ? "wine hands a Windows exe its own path as argv[0]" : r.notUnderWine;
    if (skip && underWine()) {
        // A printed line and a plain return, not GTEST_SKIP: that would mark the whole test as
        // skipped although its other rows do run.
        std::printf("[ wine     ] row \"%s\" not run: %s\n", r.name.c_str(), skip);
        return;
    }
    processOptions opts{r.args, r.env, r.argv0};
    finished f = run(opts, scaled(30s));
    EXPECT_EQ(f.status, r.status);
    // Holds for the help rows too: the option list goes to standard error even when the status is
    // 0.
    EXPECT_EQ(f.out, "");
    if (r.raw) {
        EXPECT_EQ(f.err, *r.raw);
    } else {
        // logLines marks a line without a stamp, so this also checks stamps.
        EXPECT_EQ(logLines(f.err), r.logged) << f.err;
        // The emptiness test has to come first, since back() on an empty string is undefined.
        EXPECT_TRUE(!f.err.empty() && f.err.back() == '\n') << "last line unfinished";
    }
}

// Takes the texts exactly as typed, with no quoting or normalising: "localhost:00009" keeps its
// zeros. The "Invalid mode" line does quote, so a mode of x"y appears plain here and as x\"y
// there.
std::string startupLine(const std::string& mode, const std::string& listen, const std::string& forward) {
    return "[quorvane] mode=" + mode + " listen=" + listen + " forward=" + forward;
}

const std::string noKey = "No key provided. Use -key-file or set QUORVANE_KEY env var";

// Three statuses are told apart: 0 for help, 2 for an option the parser refuses, 1 for usage when
// something required is missing. A refusal is one line followed by the option list. Parsing ends
// at the first such event: in "-mode server -h -nosuch" the help wins and -nosuch is never
// reported.
TEST(CommandLine, HelpAndParserErrors) {
    const std::string self = programName();
    const std::string list = optionsOf(self);
    const row rows[] = {
        {"no arguments", {}, {}, 1, usage, {}},
        {"-h", {"-h"}, {}, 0, list, {}},
        {"-help", {"-help"}, {}, 0, list, {}},
        {"--help", {"--help"}, withKey, 0, list, {}},
        {"help uses the invocation name", {"-h"}, {}, 0, optionsOf("relay-under-test"), {}, "relay-under-test"},
        {"help after valid options", {"-mode", "server", "-h", "-nosuch"}, {}, 0, list, {}},
        {"undefined option", {"-mode", "server", "-nosuch", "x"}, {}, 2,
         "flag provided but not defined: -nosuch\n" + list, {}},
        {"undefined option, invocation name", {"--Mode=server"}, {}, 2,
         "flag provided but not defined: -Mode\n" + optionsOf("q"), {}, "q"},
        {"text option without value", {"-listen", ":1", "-forward"}, {}, 2, "flag needs an argument: -forward\n" + list, {}},
        {"verbose with a bad value", {"-verbose=maybe"}, {}, 2,
         "invalid boolean value \"maybe\" for -verbose: parse error\n" + list, {}},
        {"verbose with an empty value", {"-verbose=", "-mode", "server"}, {}, 2,
         "invalid boolean value \"\" for -verbose: parse error\n" + list, {}},
        {"verbose value quoted", {"--verbose=y\tes"}, {}, 2,
         "invalid boolean value \"y\\tes\" for -verbose: parse error\n" + list, {}},
        {"three dashes", {"---mode", "server"}, {}, 2, "bad flag syntax: ---mode\n" + list, {}},
        {"equals sign first", {"-=server"}, {}, 2, "bad flag syntax: -=server\n" + list, {}},
    };
    for (const row& r : rows) check(r);
}

// The needed -listen and -forward come after the words under test. If parsing stops at "stray",
// they are never read and the program prints its usage. If parsing goes on, the run gets as far as
// the start-up line and "Invalid mode". The empty mode row prints usage for another reason: an
// empty value counts as none given.
TEST(CommandLine, WhereParsingStops) {
    // Port 0 lets the system choose a free port, so the bind cannot collide with another
    // program's.
    const std::vector<std::string> complete{"-listen", "127.0.0.1:0", "-forward", "127.0.0.1:9"};
    // Takes head by value, so each row extends its own copy and complete stays the same for the
    // next.
    auto after = [&](std::vector<std::string> head) {
        head.insert(head.end(), complete.begin(), complete.end());
        return head;
    };
    // The row for words after a double dash cannot use after(), as its options must come before
    // the dashes. It runs without a key: reaching noKey with status 1 shows that -nosuch was not
    // read, which would have given status 2.
    const row rows[] = {
        {"verbose false stops at false", after({"-verbose", "false", "-mode", "server"}), withKey, 1, usage, {}},
        {"a plain word stops", after({"-mode", "server", "stray"}), withKey, 1, usage, {}},
        {"an empty argument stops", after({"-mode", "server", ""}), withKey, 1, usage, {}},
        {"a lone dash stops", after({"-mode", "server", "-"}), withKey, 1, usage, {}},
        {"a double dash stops and is consumed", after({"-mode", "server", "--"}), withKey, 1, usage, {}},
        {"nothing after a double dash is read", {"-mode", "server", "-listen", "127.0.0.1:0", "-forward", "127.0.0.1:9", "--", "-nosuch"},
         {}, 1, {}, {noKey}},
        {"an empty mode is missing", after({"-mode="}), withKey, 1, usage, {}},
        {"last value wins", after({"-mode", "client", "--mode=Bogus"}), withKey, 1, {},
         {startupLine("Bogus", "127.0.0.1:0", "127.0.0.1:9"), "Invalid mode \"Bogus\""}},
        {"a text option takes a value with a dash", after({"-mode", "-verbose"}), withKey, 1, {},
         {startupLine("-verbose", "127.0.0.1:0", "127.0.0.1:9"), "Invalid mode \"-verbose\""}},
        {"verbose adds no start-up lines", after({"-verbose", "-mode", "Server"}), withKey, 1, {},
         {startupLine("Server", "127.0.0.1:0", "127.0.0.1:9"), "Invalid mode \"Server\""}},
    };
    for (const row& r : rows) check(r);
}

// Key files for the runs of one test, in a directory removed afterwards.
class CommandLineKeys : public ::testing::Test {
protected:
    // If the directory cannot be made, the fatal assertion keeps the test body from running;
    // TearDown still runs, with dir_ empty.
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char name[] = "/tmp/quorvane-cli-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    // rmdir removes only an empty directory, so the files go first. A file made in dir_ without
    // write() would leave the directory behind.
    void TearDown() override {
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // Called while a table of rows is being built, so the files exist before the first run. The
    // stream is a temporary, closed at the end of its statement, which puts the content in the
    // file before the path is used. Binary mode keeps "\r\n" as given.
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

// The capital in "Server" makes the mode invalid on purpose. A run whose key is accepted then
// binds, reports the mode and exits, where a valid mode would go on to serve.
std::vector<std::string> serverWith(std::vector<std::string> extra) {
    std::vector<std::string> args{"-mode", "Server", "-listen", "127.0.0.1:0", "-forward", "127.0.0.1:9"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// accepted stands for a key that was taken, seen from the steps after it. A key file replaces the
// variable and does not fall back to it: a blank file gives noKey even with QUORVANE_KEY set.
// White space alone is no key in a file but is one in the variable. Likewise -key-env replaces
// QUORVANE_KEY, so a set QUORVANE_KEY does not help when OTHER_KEY is unset.
TEST_F(CommandLineKeys, KeySources) {
    const std::string missing = dir_ + "/missing";
    const std::vector<std::string> accepted{startupLine("Server", "127.0.0.1:0", "127.0.0.1:9"), "Invalid mode \"Server\""};
    const row rows[] = {
        {"no key anywhere", serverWith({}), {}, 1, {}, {noKey}},
        {"empty variable", serverWith({}), {{"QUORVANE_KEY", ""}}, 1, {}, {noKey}},
        {"variable", serverWith({}), withKey, 1, {}, accepted},
        {"white space is a key in the variable", serverWith({}), {{"QUORVANE_KEY", " "}}, 1, {}, accepted},
        {"missing key file beats the variable", serverWith({"-key-file", missing}), withKey, 1, {},
         {"Failed to read key file \"" + missing + "\": No such file or directory"}},
        {"key file that is a directory", serverWith({"-key-file", dir_}), {}, 1, {},
         {"Failed to read key file \"" + dir_ + "\": Is a directory"}},
        {"key file name quoted", serverWith({"-key-file", dir_ + "/a\tb\xff"}), {}, 1, {},
         {"Failed to read key file \"" + dir_ + "/a\\tb\\xff\": No such file or directory"}, {},
         "a Windows file name holds no tab, and a byte that is no UTF-8 (\\xff) has no UTF-16 form to reach the exe in"},
        {"white-space-only key file", serverWith({"-key-file", write("blank", " \r\n\t\n")}), withKey, 1, {}, {noKey}},
        {"key file", serverWith({"-key-file", write("key", "s3cret\n")}), {}, 1, {}, accepted},
        // Names and values outside any one code page: on Windows the command
        // line and the environment arrive in UTF-16.
        {"key file named in Cyrillic", serverWith({"-key-file", write("\u043a\u043b\u044e\u0447.key", "s3cret\n")}), {}, 1,
         {}, accepted},
        {"key file named in Chinese", serverWith({"-key-file", write("\u5bc6\u94a5.key", "s3cret\n")}), {}, 1, {}, accepted},
        {"missing key file named in Cyrillic", serverWith({"-key-file", dir_ + "/\u043d\u0435\u0442.key"}), {}, 1, {},
         {"Failed to read key file \"" + dir_ + "/\u043d\u0435\u0442.key\": No such file or directory"}},
        {"variable with a no-break space and Cyrillic", serverWith({}), {{"QUORVANE_KEY", "\u00a0\u043a\u043b\u044e\u0447"}},
         1, {}, accepted},
        {"other variable, unset", serverWith({"-key-env", "OTHER_KEY"}), withKey, 1, {}, {noKey}},
        {"other variable, empty", serverWith({"-key-env", "OTHER_KEY"}), {{"OTHER_KEY", ""}}, 1, {}, {noKey}},
        {"other variable", serverWith({"-key-env", "OTHER_KEY"}), {{"OTHER_KEY", "s3cret"}}, 1, {}, accepted},
    };
    for (const row& r : rows) check(r);
}

// The mode can be the valid "server" here, because each row fails before a relay would run. held
// must live to the end of the test, or the busy port would become free. The last rows combine two
// or three faults and expect only the earliest to be reported: no key, a bad forward and a busy
// port give noKey alone.
TEST(CommandLine, ForwardAndListenAddresses) {
    // A port this test holds, so that binding it again fails.
    result<udpSocket> held = udpSocket::bind({loopbackIPv4, 0});
    ASSERT_TRUE(held.ok()) << held.err.message();
    const std::string busy = "127.0.0.1:" + std::to_string(held.value.localAddr().value.port);

    auto with = [](const std::string& listen, const std::string& forward) {
        return std::vector<std::string>{"-mode", "server", "-listen", listen, "-forward", forward};
    };
    // Puts forward between the quotes unchanged, so the caller passes it already escaped: for the
    // argument h"x the row gives h\"x with its backslash.
    auto unresolved = [](const std::string& forward, const std::string& why) {
        return "Failed to resolve forward address \"" + forward + "\": " + why;
    };
    const std::string badPort = ": not a number from 0 to 65535";
    const row rows[] = {
        {"forward without port", with("127.0.0.1:0", "127.0.0.1"), withKey, 1, {},
         {unresolved("127.0.0.1", "missing port in address")}},
        {"forward with empty port", with("127.0.0.1:0", "127.0.0.1:"), withKey, 1, {},
         {unresolved("127.0.0.1:", "missing port")}},
        {"forward port too large", with("127.0.0.1:0", "127.0.0.1:65536"), withKey, 1, {},
         {unresolved("127.0.0.1:65536", "invalid port \"65536\"" + badPort)}},
        {"forward port not a number", with("127.0.0.1:0", "127.0.0.1:x"), withKey, 1, {},
         {unresolved("127.0.0.1:x", "invalid port \"x\"" + badPort)}},
        {"forward host unknown", with("127.0.0.1:0", "nosuch.invalid:51820"), withKey, 1, {},
         {unresolved("nosuch.invalid:51820", "lookup nosuch.invalid: no such host")}},
        {"forward text quoted", with("127.0.0.1:0", "h\"x"), withKey, 1, {},
         {unresolved("h\\\"x", "missing port in address")}},
        {"listen in use", with(busy, "127.0.0.1:9"), withKey, 1, {},
         {"Failed to listen on " + busy + ": bind: Address already in use"}},
        {"listen port not a number", with("127.0.0.1:x", "127.0.0.1:9"), withKey, 1, {},
         {"Failed to listen on 127.0.0.1:x: invalid port \"x\"" + badPort}},
        {"forward IPv6 without brackets", with("127.0.0.1:0", "::1:51820"), withKey, 1, {},
         {unresolved("::1:51820",
                     "too many colons in address: an IPv6 address goes in brackets, as in [::1]:51820")}},
        {"forward link-local without zone", with("127.0.0.1:0", "[fe80::1]:51820"), withKey, 1, {},
         {unresolved("[fe80::1]:51820", "link-local address \"fe80::1\" needs a zone, as in [fe80::1%eth0]")}},
        {"listen IPv6 without port", with("[::]", "127.0.0.1:9"), withKey, 1, {},
         {"Failed to listen on [::]: missing port in address"}},
        {"listen zone of no interface", with("[fe80::1%nosuch0]:51821", "127.0.0.1:9"), withKey, 1, {},
         {"Failed to listen on [fe80::1%nosuch0]:51821: unknown zone \"nosuch0\" in \"fe80::1%nosuch0\": no "
          "such interface"}},
        // The order of the steps: key, then forward, then listen.
        {"no key before a bad forward", with(busy, "127.0.0.1"), {}, 1, {}, {noKey}},
        {"bad forward before a busy listen", with(busy, "127.0.0.1"), withKey, 1, {},
         {unresolved("127.0.0.1", "missing port in address")}},
        {"usage before any of them", {"-listen", busy, "-forward", "127.0.0.1"}, {}, 1, usage, {}},
    };
    for (const row& r : rows) check(r);
}

// IPv6 texts appear in the start-up line as given, as IPv4 ones do.
TEST(CommandLine, InvalidModeAfterBindingIPv6) {
    // Tries a real bind to ::1, since both rows need IPv6 to get past the listen step; without it
    // they would fail for a reason unrelated to the mode.
    if (!udpSocket::bind(loopbackIPv6(0)).ok()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    const row rows[] = {
        {"IPv6 literals", {"-mode", "Server", "-listen", "[::1]:0", "-forward", "[::1]:9"}, withKey, 1, {},
         {startupLine("Server", "[::1]:0", "[::1]:9"), "Invalid mode \"Server\""}},
        {"dual-stack", {"-mode", "x", "-listen", "[::]:0", "-forward", "[0:0::1]:00009"}, withKey, 1, {},
         {startupLine("x", "[::]:0", "[0:0::1]:00009"), "Invalid mode \"x\""}},
    };
    for (const row& r : rows) check(r);
}

// The same invalid mode is run with a free port and with a busy one. With the free port the
// start-up line and "Invalid mode" both appear. With the busy one the bind error stands alone, so
// the start-up line too is written only after the bind.
TEST(CommandLine, InvalidModeIsReportedOnlyAfterTheBind) {
    result<udpSocket> held = udpSocket::bind({loopbackIPv4, 0});
    ASSERT_TRUE(held.ok());
    const std::string busy = "127.0.0.1:" + std::to_string(held.value.localAddr().value.port);
    const row rows[] = {
        {"capital letter", {"-mode", "Server", "-listen", "127.0.0.1:0", "-forward", "127.0.0.1:9"}, withKey, 1, {},
         {startupLine("Server", "127.0.0.1:0", "127.0.0.1:9"), "Invalid mode \"Server\""}},
        {"start-up line shows the texts as entered", {"-mode", "x\"y", "-listen", ":0", "-forward", "localhost:00009"},
         withKey, 1, {}, {startupLine("x\"y", ":0", "localhost:00009"), "Invalid mode \"x\\\"y\""}},
        {"bind failure first", {"-mode", "Server", "-listen", busy, "-forward", "127.0.0.1:9"}, withKey, 1, {},
         {"Failed to listen on " + busy + ": bind: Address already in use"}},
    };
    for (const row& r : rows) check(r);
}

}  // namespace
}  // namespace quorvane::testing
