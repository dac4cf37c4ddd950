// "%q": how texts from the command line appear inside messages.
#include <gtest/gtest.h>

#include <string>

#include "common/text/quote.h"

namespace quorvane {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"server", R"("server")"},
        {"a b'c", R"("a b'c")"},
        // printable UTF-8 stays as it is
        {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        // the escapes with a letter of their own
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        // other control bytes
        {std::string("\0", 1), R"("\x00")"},
        {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
        {"\x7f", R"("\x7f")"},
        // bytes that are not valid UTF-8, one escape each
        {"\xff", R"("\xff")"},
        {"a\x85z", R"("a\x85z")"},
        {"\xc3", R"("\xc3")"},              // truncated sequence
        {"\xe2\x82", R"("\xe2\x82")"},      // truncated sequence
        {"\xc0\xa0", R"("\xc0\xa0")"},      // overlong space
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        // valid but not printable code points
        {"\xc2\x85", R"("\u0085")"},
        {"\xc2\xa0", R"("\u00a0")"},
        {"\xc2\xad", R"("\u00ad")"},
        {"\xe2\x80\x8b", R"("\u200b")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xe3\x80\x80", R"("\u3000")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xee\x80\x80", R"("\ue000")"},
        {"\xef\xbf\xbe", R"("\ufffe")"},
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        // a mixture keeps its order
        {"key\tfile \xc2\xa0\xff.txt", R"("key\tfile \u00a0\xff.txt")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace quorvane
