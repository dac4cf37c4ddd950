// Text helpers shared by start-up and logging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// The text in double quotes with special characters escaped, as "%q" shows
// it in messages: printable UTF-8 is kept; \" and \\; \a \b \f \n \r \t \v;
// other control bytes and bytes that are not valid UTF-8 as \xHH; other
// non-printable code points as \uHHHH (or \UHHHHHHHH above U+FFFF).
std::string quote(std::string_view text);

// Decodes one UTF-8 sequence at the start of text. Returns the code point and
// its length in bytes, or length 0 if the bytes there are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
struct decodedRune {
    char32_t rune;
    size_t size;
};
decodedRune decodeRune(std::string_view text);

// As decodeRune, for the sequence that ends text.
decodedRune decodeLastRune(std::string_view text);

// Unicode white space as a program's text functions usually know it: ASCII
// tab, line feed, vertical tab, form feed, carriage return and space, U+0085,
// U+00A0 and the space separators (U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool isSpaceRune(char32_t rune);

// Printable: not a control, format, private-use, separator (other than the
// ASCII space) or non-character code point.
bool isPrintableRune(char32_t rune);

}  // namespace quorvane
