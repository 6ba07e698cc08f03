/*
 * Checks an `Expected` that carries no value, alone and in a chain of steps where each failure
 * returns early with its own error.
 */
#include <gtest/gtest.h>

#include "platform/Expected.h"

namespace bw {
namespace {

enum class StepError { first, second };

// Empty braces mean success, since there is no value to hand back.
Expected<void, StepError> step(bool fails, StepError error) {
    if (fails) return unexpected(error);
    return {};
}

// Two steps, the first failure passed up.
Expected<int, StepError> twoSteps(bool firstFails, bool secondFails) {
    auto r = step(firstFails, StepError::first);
    if (!r) return unexpected(r.error());
    r = step(secondFails, StepError::second);
    if (!r) return unexpected(r.error());
    return 2;
}

TEST(Expected, VoidResultsPassTheFirstErrorUp) {
    EXPECT_TRUE(step(false, StepError::first));
    EXPECT_EQ(step(true, StepError::second).error(), StepError::second);
    EXPECT_EQ(step(false, StepError::first), (Expected<void, StepError>()));
    EXPECT_EQ(*twoSteps(false, false), 2);
    // Both steps would fail; the first error shows that the second step never replaced it.
    EXPECT_EQ(twoSteps(true, true).error(), StepError::first);
    EXPECT_EQ(twoSteps(false, true).error(), StepError::second);
}

}  // namespace
}  // namespace bw
