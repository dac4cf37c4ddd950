// The pre-shared key: trimming of key files, and file against environment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "startup/key.h"

namespace quorvane {
namespace {

// Checks key handling at two levels: trimSpace alone against a table of byte strings, then loadKey
// against real files and environment variables. The LoadKey fixture gives each test its own
// temporary directory; write() and setVar() create inputs there or in the process environment and
// note them for TearDown to undo. Loads that should succeed go through key(), which hands back the
// value, while expected failures call loadKey directly so that the error text can be compared.
TEST(TrimSpace, RemovesWhiteSpaceAtBothEndsOnly) {
    // A \x escape takes in as many hex digits as follow it, so the text after one must not begin
    // with 0-9 or a-f; the k of "key" ends it.
    const struct {
        // A std::string rather than a char pointer, so that the NUL row can give its length of 5
        // and keep both NULs.
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"key", "key"},
        {" \t\n\v\f\rkey \t\n\v\f\r", "key"},
        {"  a b\tc  ", "a b\tc"},
        {" \t\r\n ", ""},
        {std::string("\0key\0", 5), std::string("\0key\0", 5)},  // NUL is no space
        // the Unicode spaces, each at both ends
        {"\xc2\x85key\xc2\x85", "key"},                  // U+0085
        {"\xc2\xa0key\xc2\xa0", "key"},                  // U+00A0
        {"\xe1\x9a\x80key\xe1\x9a\x80", "key"},          // U+1680
        {"\xe2\x80\x80key\xe2\x80\x80", "key"},          // U+2000
        {"\xe2\x80\x85key\xe2\x80\x85", "key"},          // U+2005
        {"\xe2\x80\x8akey\xe2\x80\x8a", "key"},          // U+200A
        {"\xe2\x80\xa8key\xe2\x80\xa8", "key"},          // U+2028
        {"\xe2\x80\xa9key\xe2\x80\xa9", "key"},          // U+2029
        {"\xe2\x80\xafkey\xe2\x80\xaf", "key"},          // U+202F
        {"\xe2\x81\x9fkey\xe2\x81\x9f", "key"},          // U+205F
        {"\xe3\x80\x80key\xe3\x80\x80", "key"},          // U+3000
        {" \xe3\x80\x80\n\xc2\xa0key\xc2\xa0\r\n\xe2\x80\x80 ", "key"},
        // look-alikes that are not white space
        {"\xe2\x80\x8bkey\xe2\x80\x8b", "\xe2\x80\x8bkey\xe2\x80\x8b"},  // U+200B zero width space
        {"\xe1\xa0\x8ekey\xe1\xa0\x8e", "\xe1\xa0\x8ekey\xe1\xa0\x8e"},  // U+180E
        {"\xef\xbb\xbfkey\n", "\xef\xbb\xbfkey"},                        // byte-order mark
        {" key\xef\xbb\xbf ", "key\xef\xbb\xbf"},
        // invalid UTF-8 stops trimming where it stands
        {"\x85key\x85", "\x85key\x85"},                  // lone 0x85, as in Latin-1
        {"\xa0key\xa0", "\xa0key\xa0"},                  // lone 0xA0
        {" \xffkey\xff ", "\xffkey\xff"},
        {"\xff \xc2\xa0key\xc2\xa0 \xff", "\xff \xc2\xa0key\xc2\xa0 \xff"},
        {"\xc0\xa0key\xc0\xa0", "\xc0\xa0key\xc0\xa0"},  // overlong space
        {"key\xe3\x80", "key\xe3\x80"},                  // cut U+3000
        {"key \xe3\x80", "key \xe3\x80"},
        {"\x80\x80 key", "\x80\x80 key"},
        {"\xc2 key", "\xc2 key"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << ::testing::PrintToString(c.in);
}

// A directory of files for one test, removed afterwards.
class LoadKey : public ::testing::Test {
protected:
    // mkdtemp writes the final name over the X's, so it needs a writable array. If it fails, the
    // test body is skipped but TearDown still runs, with dir_ empty.
    void SetUp() override {
        char name[] = "/tmp/quorvane-key-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    // The files go first because rmdir removes only an empty directory.
    void TearDown() override {
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
        for (const std::string& v : vars_) unsetenv(v.c_str());
    }

    // The temporary stream is closed at the end of its statement, so the content is on file before
    // the path reaches loadKey.
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }

    void setVar(const std::string& name, const std::string& value) {
        setenv(name.c_str(), value.c_str(), 1);
        vars_.push_back(name);
    }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value; after a failed
    // load the caller still goes on to compare got.value.
    std::string key(const std::string& keyFile, const std::string& keyEnv) {
        result<std::string> got = loadKey(keyFile, keyEnv);
        EXPECT_TRUE(got.ok()) << got.err.message();
        return got.value;
    }

    std::string dir_;
    std::vector<std::string> files_, vars_;
};

TEST_F(LoadKey, FileWithAndWithoutFinalLineFeedGiveTheSameKey) {
    EXPECT_EQ(key(write("plain", "s3cret"), "UNUSED"), "s3cret");
    EXPECT_EQ(key(write("lf", "s3cret\n"), "UNUSED"), "s3cret");
    EXPECT_EQ(key(write("crlf", "  s3cret \t\r\n"), "UNUSED"), "s3cret");
    // Only the outer line feeds go; the inner space and line feed belong to the key.
    EXPECT_EQ(key(write("inner", "\ns3 cr\net\n\n"), "UNUSED"), "s3 cr\net");
    EXPECT_EQ(key(write("bom", "\xef\xbb\xbfs3cret\n"), "UNUSED"), "\xef\xbb\xbfs3cret");
    EXPECT_EQ(key(write("blank", " \n\t\n"), "UNUSED"), "");
    EXPECT_EQ(key(write("empty", ""), "UNUSED"), "");
    // Long enough that a loader stopping after one small buffer would return a shortened key.
    std::string big(100000, 'k');
    EXPECT_EQ(key(write("big", big + "\n"), "UNUSED"), big);
}

TEST_F(LoadKey, EnvironmentValueIsTakenAsItIs) {
    setVar("QUORVANE_TEST_KEY", " s3cret\n");
    EXPECT_EQ(key("", "QUORVANE_TEST_KEY"), " s3cret\n");
    setVar("QUORVANE_TEST_EMPTY", "");
    EXPECT_EQ(key("", "QUORVANE_TEST_EMPTY"), "");
    // An unset variable gives the same result as an empty one: an empty key and no error.
    EXPECT_EQ(key("", "QUORVANE_TEST_UNSET"), "");
    EXPECT_EQ(key("", ""), "");
    // "A=B" names no variable, not even one called A.
    setVar("QUORVANE_TEST_A", "wrong");
    EXPECT_EQ(key("", "QUORVANE_TEST_A=B"), "");
}

TEST_F(LoadKey, EnvironmentIsNotConsultedWhenAFileIsNamed) {
    setVar("QUORVANE_TEST_KEY", "from-env");
    // The file trims to nothing, yet "from-env" must not step in: an empty key from a file still
    // counts as the file's answer.
    EXPECT_EQ(key(write("blank", "\n"), "QUORVANE_TEST_KEY"), "");
    EXPECT_EQ(key(write("k", "from-file"), "QUORVANE_TEST_KEY"), "from-file");

    result<std::string> missing = loadKey(dir_ + "/missing", "QUORVANE_TEST_KEY");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.err.message(), "No such file or directory");
}

TEST_F(LoadKey, UnreadableFileGivesTheSystemsReason) {
    // Linux lets a directory be opened for reading and fails only the read, so checking the open
    // alone would miss this.
    result<std::string> directory = loadKey(dir_, "UNUSED");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.err.message(), "Is a directory");

    result<std::string> notADirectory = loadKey(write("f", "x") + "/key", "UNUSED");
    ASSERT_FALSE(notADirectory.ok());
    EXPECT_EQ(notADirectory.err.message(), "Not a directory");
}

}  // namespace
}  // namespace quorvane
