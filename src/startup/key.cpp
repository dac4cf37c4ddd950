/*
 * Gets the raw key text from one source, the file if one is named and the variable otherwise; a
 * file that fails to load is not made up for by the variable.
 */
#include "startup/key.h"

#include "common/text/quote.h"
#include "common/system/system.h"

namespace quorvane {

std::string_view trimSpace(std::string_view text) {
    while (!text.empty()) {
        decodedRune r = decodeRune(text);
        // A rune of size 0 would remove nothing, and the loop could then run forever.
        if (r.size == 0 || !isSpaceRune(r.rune)) break;
        text.remove_prefix(r.size);
    }
    while (!text.empty()) {
        decodedRune r = decodeLastRune(text);
        if (r.size == 0 || !isSpaceRune(r.rune)) break;
        text.remove_suffix(r.size);
    }
    return text;
}

result<std::string> loadKey(const std::string& keyFile, const std::string& keyEnv) {
    if (!keyFile.empty()) {
        result<std::string> content = readFileBytes(keyFile);
        if (!content.ok()) return content.err;
        // Copied because the trimmed view points into content, which ends with this block.
        return std::string(trimSpace(content.value));
    }
    // A name with "=" in it names no variable (getenv would match a prefix).
    bool nameless = keyEnv.empty() || keyEnv.find('=') != std::string::npos;
    return nameless ? std::string() : environmentValue(keyEnv);
}

}  // namespace quorvane
