// trimSpace on arbitrary bytes, checked against an independent reading of
// the rule: the result is a substring of the input; trimming it again
// changes nothing; what was cut off at each end is a run of white-space
// characters (ASCII tab, line feed, vertical tab, form feed, carriage return,
// space, or U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000, each validly encoded); and the result neither begins nor
// ends with the encoding of one of them. A byte-order mark is not white space.
#include <array>
#include <string>
#include <string_view>

#include "fuzz_key.h"
#include "startup/key.h"

using namespace quorvane;
using namespace quorvane::fuzzing;

namespace {

// The encodings of every white-space character, written out.
const std::array<std::string_view, 25> spaces{
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

size_t leadingSpace(std::string_view s) {
    for (std::string_view sp : spaces) {
        if (s.substr(0, sp.size()) == sp) return sp.size();
    }
    return 0;
}

bool endsWithSpace(std::string_view s) {
    for (std::string_view sp : spaces) {
        if (s.size() >= sp.size() && s.substr(s.size() - sp.size()) == sp) return true;
    }
    return false;
}

// s consists of white-space encodings only.
bool allSpace(std::string_view s) {
    while (!s.empty()) {
        size_t n = leadingSpace(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string_view text = input;
    std::string_view trimmed = trimSpace(text);

    require(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
            "result is not a substring of the input");
    size_t front = static_cast<size_t>(trimmed.data() - text.data());
    std::string_view cutFront = text.substr(0, front);
    std::string_view cutBack = text.substr(front + trimmed.size());
    require(allSpace(cutFront), "cut off a leading byte that is not white space");
    require(allSpace(cutBack), "cut off a trailing byte that is not white space");
    require(leadingSpace(trimmed) == 0, "result begins with white space");
    require(!endsWithSpace(trimmed), "result ends with white space");
    std::string_view again = trimSpace(trimmed);
    require(again.data() == trimmed.data() && again.size() == trimmed.size(), "trimming is not idempotent");
    return 0;
}
