// A fixed time zone (UTC) and default locale (en-US) for the Intl tests, set before ICU first
// reads the environment.
#pragma once

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "WidgetSandbox/engine/intl/IntlService.h"

class IntlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        ASSERT_TRUE(U_SUCCESS(status));
    }
    static std::string call(std::string_view request) { return bw::IntlBridge::intlCall(request); }
};
