/*
 * Turns arbitrary bytes into a double-quoted, printable string, and supplies the UTF-8 decoding
 * and character classes this needs. quote walks the input one code point at a time: decodeRune
 * yields the value and its length, isPrintableRune decides whether the original bytes are copied,
 * and the rest is escaped. A size of 0 from either decoder means empty or invalid input; the rune
 * alone cannot tell, since a valid NUL byte also decodes to 0, with size 1.
 */
#include "common/text/quote.h"

namespace quorvane {

namespace {

unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

struct range {
    char32_t lo, hi;
};

// Code points that are not printable although they are valid: format
// characters (Cf), line and paragraph separators and non-ASCII spaces (Z),
// soft hyphen. Controls, private use and non-characters are tested apart.
constexpr range nonPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

void appendHex(std::string& out, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    // Starts at the highest digit, so leading zeros are kept: 0x0A with two digits gives "0a".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
}

}  // namespace

decodedRune decodeRune(std::string_view s) {
    if (s.empty()) return {0, 0};
    unsigned char b0 = byteAt(s, 0);
    if (b0 < 0x80) return {b0, 1};
    size_t size;
    char32_t rune;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        size = 2, rune = b0 & 0x1Fu, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        size = 3, rune = b0 & 0x0Fu, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        size = 4, rune = b0 & 0x07u, minimum = 0x10000;
    } else {
        return {0, 0};
    }
    // Checked before the loop, which reads up to size bytes; a sequence cut off at the end counts
    // as invalid.
    if (s.size() < size) return {0, 0};
    for (size_t i = 1; i < size; i++) {
        unsigned char b = byteAt(s, i);
        if (!isContinuation(b)) return {0, 0};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        rune = (rune << 6) | (b & 0x3Fu);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates. C0 80 would decode to 0, which
    // is below the two-byte minimum of 0x80.
    if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
    return {rune, size};
}

decodedRune decodeLastRune(std::string_view s) {
    // A sequence is at most four bytes: find its lead byte, then decode
    // forward and accept it only if it covers exactly the tail.
    size_t limit = s.size() < 4 ? s.size() : 4;
    for (size_t back = 1; back <= limit; back++) {
        size_t start = s.size() - back;
        if (isContinuation(byteAt(s, start))) continue;
        decodedRune r = decodeRune(s.substr(start));
        // For "a" followed by a stray 0x80, the search stops at "a" with back 2, but "a" decodes
        // with size 1, so the tail is invalid.
        if (r.size == back) return r;
        return {0, 0};
    }
    return {0, 0};
}

bool isSpaceRune(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

bool isPrintableRune(char32_t r) {
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;                         // private use
    if (r >= 0xF0000) return false;                                       // private use planes
    // The mask ignores the lowest bit and the plane, so it matches the last two code points of
    // every plane, such as 0xFFFE and 0x1FFFF.
    if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // non-characters
    for (const range& x : nonPrintable) {
        // The table must stay sorted by lo and free of overlaps: the search gives up at the first
        // range that begins above r.
        if (r < x.lo) break;
        if (r <= x.hi) return false;
    }
    return true;
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        decodedRune d = decodeRune(s.substr(i));
        // Only one byte is escaped and skipped, so decoding resumes at the next byte and valid
        // text after a broken sequence survives.
        if (d.size == 0) {
            out += "\\x";
            appendHex(out, byteAt(s, i), 2);
            i++;
            continue;
        }
        char32_t r = d.rune;
        switch (r) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (isPrintableRune(r)) {
                    out.append(s.substr(i, d.size));
                } else if (r < 0x80) {
                    out += "\\x";
                    appendHex(out, r, 2);
                } else if (r < 0x10000) {
                    out += "\\u";
                    appendHex(out, r, 4);
                } else {
                    out += "\\U";
                    appendHex(out, r, 8);
                }
        }
        i += d.size;
    }
    out.push_back('"');
    return out;
}

}  // namespace quorvane
