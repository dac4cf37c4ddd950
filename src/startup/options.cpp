/*
 * Turns the argument list into option values, driven by one table that also produces the help
 * text. Each argument is split into a name and an optional value, the name is looked up in the
 * table, and the value is stored through the entry's member pointer. The first error or help
 * request ends parsing with a status and a message ready to print.
 */
#include "startup/options.h"

#include <algorithm>
#include <array>

#include "common/text/quote.h"

namespace quorvane {

const std::string_view usageText =
    "Usage:\n"
    "  Server: quorvane -mode server -listen :51821 -forward 127.0.0.1:51820 -key-file /etc/quorvane/key\n"
    "  Client: quorvane -mode client -listen 127.0.0.1:51821 -forward SERVER:51821 -key-file ./key\n"
    "  (or set QUORVANE_KEY env var instead of -key-file)\n";

namespace {

// One row of the table. The member pointer names the field of options that a text option fills, so
// a new text option needs a row and a field but no parsing code.
struct optionDefinition {
    std::string_view name;
    bool isFlag;
    std::string_view help;
    std::string_view defaultValue;
    std::string options::*text;  // null for the flag
};

// In name order, as the option list shows them.
const std::array<optionDefinition, 6> definitions{{
    {"forward", false, "Address to forward to (e.g. 127.0.0.1:51820)", "", &options::forward},
    {"key-env", false, "Environment variable containing the pre-shared key", defaultKeyEnv, &options::keyEnv},
    {"key-file", false, "Path to file containing the pre-shared key", "", &options::keyFile},
    {"listen", false, "Address to listen on (e.g. :51821)", "", &options::listen},
    {"mode", false, "Mode: 'client' or 'server'", "", &options::mode},
    {"verbose", true, "Enable verbose logging", "", nullptr},
}};

// The pointer leads into the constant table, so it stays valid; null means the name is unknown.
const optionDefinition* findDefinition(std::string_view name) {
    auto it = std::find_if(definitions.begin(), definitions.end(),
                           [&](const optionDefinition& d) { return d.name == name; });
    return it == definitions.end() ? nullptr : &*it;
}

// Only these exact spellings count: "True" is accepted, "tRUE" and the empty text are not, and
// value is then left as it was.
bool parseTruth(std::string_view text, bool& value) {
    static constexpr std::array<std::string_view, 6> on{"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> off{"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(on.begin(), on.end(), text) != on.end()) return value = true, true;
    if (std::find(off.begin(), off.end(), text) != off.end()) return value = false, true;
    return false;
}

// Takes out by value, so the options parsed before the error stay in the result beside the
// message.
parsedOptions failWith(parsedOptions out, std::string line, std::string_view program) {
    out.status = parseStatus::failed;
    out.message = std::move(line) + "\n" + optionList(program);
    return out;
}

}  // namespace

std::string optionList(std::string_view program) {
    std::string out = "Usage of " + std::string(program) + ":\n";
    for (const optionDefinition& d : definitions) {
        out += "  -";
        out += d.name;
        if (!d.isFlag) out += " string";
        out += "\n    \t";
        out += d.help;
        if (!d.defaultValue.empty()) out += " (default " + quote(d.defaultValue) + ")";
        out += "\n";
    }
    return out;
}

parsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args) {
    parsedOptions out;
    for (size_t i = 0; i < args.size();) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
        std::string_view name = std::string_view(arg).substr(dashes);
        // Catches a third dash and a missing name: "---mode" leaves "-mode" here, and "-=x" leaves
        // "=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failWith(std::move(out), "bad flag syntax: " + arg, program);
        }
        i++;

        bool hasValue = false;
        std::string_view value;
        // The first "=" splits, so "-key-file=a=b" gives the value "a=b". With "-mode=" the value
        // is empty but present, and the next argument is not taken.
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        const optionDefinition* known = findDefinition(name);
        if (!known) {
            // Reached only for names the table lacks, so a row named "h" or "help" would take
            // precedence over this.
            if (name == "h" || name == "help") {
                out.status = parseStatus::help;
                out.message = optionList(program);
                return out;
            }
            return failWith(std::move(out), "flag provided but not defined: -" + std::string(name), program);
        }

        if (known->isFlag) {
            bool on = true;
            if (hasValue && !parseTruth(value, on)) {
                return failWith(std::move(out),
                                "invalid boolean value " + quote(value) + " for -" + std::string(name) + ": parse error",
                                program);
            }
            // Every flag row ends up here, whatever its name: a second flag would need its own
            // target.
            out.values.verbose = on;
            continue;
        }
        if (!hasValue) {
            // i is already past the option itself, so equality means that nothing follows it.
            if (i == args.size()) return failWith(std::move(out), "flag needs an argument: -" + std::string(name), program);
            value = args[i++];
        }
        // The pointer is not null here, as flags went on to the next argument above. An option
        // given twice keeps its last value.
        out.values.*(known->text) = std::string(value);
    }
    return out;
}

}  // namespace quorvane
