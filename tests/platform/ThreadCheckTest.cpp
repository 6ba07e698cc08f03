/*
 * Checks that a use on the bound queue or the main thread passes, that one elsewhere ends the
 * process with a message naming the class, and that nothing happens with checks off. The fixture's
 * tests skip when threadChecksEnabled is false and the last test skips when it is true.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/SerialQueue.h"
#include "platform/ThreadCheck.h"

namespace bw {
namespace {

class ThreadCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!threadChecksEnabled) GTEST_SKIP() << "thread checks run in debug builds and the ThreadSanitizer tree";
        // This style runs the binary afresh for the child instead of only forking, which matters
        // once threads exist.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(ThreadCheckTest, PassesWhereTheClassIsBound) {
    SerialQueue queue("bw.test.bound");
    queue.sync([&] { checkOn(queue, "Widget"); });
    checkOnMainThread("Widget");
}

TEST_F(ThreadCheckTest, ElsewhereEndsTheProcessNamingTheClass) {
    EXPECT_DEATH(
        {
            SerialQueue queue("bw.test.bound");
            checkOn(queue, "Widget");
        },
        "thread check failed: Widget used off bw.test.bound");
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            SerialQueue queue("bw.test.other");
            queue.sync([] { checkOnMainThread("Renderer"); });
        },
        "thread check failed: Renderer used off the main thread \\(on thread \"bw.test.other\"\\)");
}

TEST(ThreadCheck, ReleaseBuildsCheckNothing) {
    if (threadChecksEnabled) GTEST_SKIP() << "thread checks are on";
    SerialQueue queue("bw.test.bound");
    checkOn(queue, "Widget");
    std::thread([] { checkOnMainThread("Widget"); }).join();
}

}  // namespace
}  // namespace bw
