// The command line: six options, each written with one or two dashes, its
// value after "=" or as the next argument.
//
// Parsing stops at the first argument that is empty, a lone "-", or does not
// begin with a dash, and after a lone "--" (consumed); the rest is ignored.
// A text option without "=" takes the next argument whatever it holds.
// `verbose` is a flag: bare it means on, with "=" it takes a truth value, and
// it never takes the next argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

inline constexpr std::string_view defaultKeyEnv = "QUORVANE_KEY";

struct options {
    std::string mode;
    std::string listen;
    std::string forward;
    std::string keyFile;
    std::string keyEnv{defaultKeyEnv};
    bool verbose = false;
};

enum class parseStatus { ok, help, failed };

struct parsedOptions {
    options values;
    parseStatus status = parseStatus::ok;
    // What goes to standard error: for help the option list, for a failure
    // its one line followed by the option list; empty when parsing succeeded.
    std::string message;
};

// args are the process arguments after the program name; program is the
// invocation name shown in "Usage of %s:".
parsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option, in name order.
std::string optionList(std::string_view program);

// The text printed when mode, listen or forward is missing.
extern const std::string_view usageText;

}  // namespace quorvane
