// parseOptions on arbitrary argument vectors. The input is split at zero
// bytes: the first piece is the program name, the rest are the arguments.
// Whatever they hold, the parser must not crash and its answer must be
// consistent:
//   ok:     no message; every text option is its default or a value that
//           appears on the command line; verbose only if named
//   help:   exactly the option list
//   failed: one of the four error lines, then exactly the option list
// and parsing stops where it says: arguments appended after a lone "--"
// change nothing, and nothing appended changes a help request or an error
// found before the last argument.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_key.h"
#include "startup/options.h"

using namespace quorvane;
using namespace quorvane::fuzzing;

namespace {

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// value is a whole argument or the text after an "=" in one.
bool fromCommandLine(const std::string& value, const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == value) return true;
        if (size_t eq = a.find('='); eq != std::string::npos && a.substr(eq + 1) == value) return true;
    }
    return false;
}

bool same(const parsedOptions& x, const parsedOptions& y) {
    const options &a = x.values, &b = y.values;
    return x.status == y.status && x.message == y.message && a.mode == b.mode && a.listen == b.listen &&
           a.forward == b.forward && a.keyFile == b.keyFile && a.keyEnv == b.keyEnv && a.verbose == b.verbose;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::string program = pieces[0];
    std::vector<std::string> args(pieces.begin() + 1, pieces.end());

    parsedOptions p = parseOptions(program, args);
    std::string list = optionList(program);
    require(startsWith(list, "Usage of " + program + ":\n"), "option list heading");

    switch (p.status) {
        case parseStatus::ok: {
            require(p.message.empty(), "successful parse with a message");
            const options& o = p.values;
            for (const std::string* v : {&o.mode, &o.listen, &o.forward, &o.keyFile}) {
                require(v->empty() || fromCommandLine(*v, args), "a value that is not on the command line");
            }
            require(o.keyEnv == defaultKeyEnv || fromCommandLine(o.keyEnv, args), "key-env not from the command line");
            if (o.verbose) {
                require(std::any_of(args.begin(), args.end(),
                                    [](const std::string& a) { return a.find("verbose") != std::string::npos; }),
                        "verbose on without being named");
            }
            std::vector<std::string> longer = args;
            longer.insert(longer.end(), {"--", "-undefined", "-mode", "x"});
            require(same(parseOptions(program, longer), p), "arguments after \"--\" changed the result");
            break;
        }
        case parseStatus::help: {
            require(p.message == list, "help is not exactly the option list");
            std::vector<std::string> longer = args;
            longer.push_back("-undefined");
            require(same(parseOptions(program, longer), p), "arguments after a help request changed the result");
            break;
        }
        case parseStatus::failed: {
            require(endsWith(p.message, "\n" + list), "error not followed by exactly the option list");
            std::string line = p.message.substr(0, p.message.size() - list.size() - 1);
            bool needsArgument = startsWith(line, "flag needs an argument: -");
            bool known = startsWith(line, "flag provided but not defined: -") || needsArgument ||
                         startsWith(line, "bad flag syntax: ") ||
                         (startsWith(line, "invalid boolean value \"") && endsWith(line, " for -verbose: parse error"));
            require(known, "unknown error line");
            if (!needsArgument) {
                std::vector<std::string> longer = args;
                longer.push_back("-verbose");
                require(same(parseOptions(program, longer), p), "arguments after an error changed the result");
            }
            break;
        }
    }
    return 0;
}
