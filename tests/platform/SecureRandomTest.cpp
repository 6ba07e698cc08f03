/*
 * Drives detail::fillRandom with scripted answers in place of the system call, then checks
 * secureRandomBytes on the real source. A test loads its steps with runScript, passes scripted as
 * the reader, and compares the buffer and error with what the steps should lead to. The script,
 * its position and the recorded request sizes are file-level state, so runScript must come before
 * each fill.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/SecureRandom.h"

namespace bw {
namespace {

// A scripted getrandom(2): each step answers a count (filled with 0xAB) or an error number.
struct Step {
    ssize_t result;
    int error;
};
std::vector<Step> script;
std::size_t scriptAt;
std::vector<std::size_t> asked;

ssize_t scripted(void* buffer, std::size_t size, unsigned) {
    asked.push_back(size);
    // Past the end of the script this answers EIO, so a fill that keeps asking still ends.
    Step step = scriptAt < script.size() ? script[scriptAt++] : Step{-1, EIO};
    if (step.result < 0) {
        errno = step.error;
        return -1;
    }
    std::size_t n = std::min(size, static_cast<std::size_t>(step.result));
    std::memset(buffer, 0xAB, n);
    return static_cast<ssize_t>(n);
}

void runScript(std::vector<Step> steps) {
    script = std::move(steps);
    scriptAt = 0;
    asked.clear();
}

}  // namespace

TEST(SecureRandom, RetriesInterruptsAndShortReadsUntilFull) {
    runScript({{3, 0}, {-1, EINTR}, {2, 0}, {-1, EINTR}, {100, 0}});
    unsigned char buffer[10];
    int error = 0;
    ASSERT_TRUE(detail::fillRandom(&scripted, buffer, sizeof buffer, &error));
    // 3 of 10 bytes arrive, leaving 7; the interrupt repeats the 7; 2 more leave 5, repeated
    // again; the step of 100 is capped to those 5.
    EXPECT_EQ(asked, (std::vector<std::size_t>{10, 7, 7, 5, 5}));
    for (unsigned char b : buffer) EXPECT_EQ(b, 0xAB);
}

TEST(SecureRandom, HardFailureZeroesTheBufferAndReportsTheError) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int error;
    };
    const Case cases[] = {
        {"error after a partial read", {{4, 0}, {-1, ENOSYS}}, ENOSYS},
        {"endless zero-length reads", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runScript(c.steps);
        unsigned char buffer[8];
        // Filled with a non-zero value first, so zeroes afterwards can only come from fillRandom,
        // including in bytes no step reached.
        std::memset(buffer, 0x5A, sizeof buffer);
        int error = 0;
        EXPECT_FALSE(detail::fillRandom(&scripted, buffer, sizeof buffer, &error));
        EXPECT_EQ(error, c.error);
        for (unsigned char b : buffer) EXPECT_EQ(b, 0);
    }
}

TEST(SecureRandom, KernelBytesDiffer) {
    auto a = secureRandomBytes(32);
    auto b = secureRandomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    // Larger than one getrandom call may return at once.
    auto big = secureRandomBytes(1 << 20);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 1u << 20);
    EXPECT_TRUE(secureRandomBytes(0));
}

}  // namespace bw
