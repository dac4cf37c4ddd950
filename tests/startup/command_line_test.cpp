// The command line, black-box: the real binary, its exit status and its
// exact standard error.
#include <gtest/gtest.h>

#include "startup/options.h"
#include "support/process.h"

namespace quorvane::testing {
namespace {

TEST(CommandLine, NoArgumentsPrintsUsage) {
    finished f = run({});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, std::string(usageText));
    EXPECT_EQ(f.out, "");
}

}  // namespace
}  // namespace quorvane::testing
