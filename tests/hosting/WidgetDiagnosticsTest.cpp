#include "WidgetSandbox/hosting/host/WidgetDiagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace bw {
namespace {

// Every publish hands the record out whole: a copy shares each list's elements with the record it
// came from, however much they hold, and the record goes on growing without changing the copy.
TEST(WidgetDiagnostics, ACopySharesItsListsAndKeepsItsValue) {
    WidgetDiagnostics d;
    const std::string line(2048, 'x');
    for (size_t i = 0; i < WidgetDiagnostics::maxLogs; ++i) d.logs.push_back({"log", line});
    for (int i = 0; i < 50; ++i) d.diags["css-dropped"].details.push_back("detail " + std::to_string(i));
    for (int i = 0; i < 200; ++i) d.bridge.push_back({"m", std::to_string(i)});
    for (int i = 0; i < 200; ++i) d.actions.push_back(WidgetAction{WidgetAction::Ready{}});

    const WidgetDiagnostics copy = d;
    EXPECT_EQ(&copy.logs.front(), &d.logs.front());
    EXPECT_EQ(&copy.logs.back(), &d.logs.back());
    EXPECT_EQ(&copy.logs.back().text, &d.logs.back().text);
    EXPECT_EQ(&copy.diags.at("css-dropped").details.back(), &d.diags.at("css-dropped").details.back());
    EXPECT_EQ(&copy.bridge.back(), &d.bridge.back());
    EXPECT_EQ(&copy.actions.back(), &d.actions.back());
    EXPECT_EQ(copy, d);

    d.logs.push_back({"error", "Uncaught Error: later"});
    d.diags["css-dropped"].details.push_back("detail 50");
    d.bridge.drop_front(100);
    d.bridge.push_back({"m", "200"});
    EXPECT_NE(copy, d);
    EXPECT_EQ(copy.logs.size(), WidgetDiagnostics::maxLogs);
    EXPECT_EQ(copy.logs.back().text, line);
    EXPECT_EQ(copy.diags.at("css-dropped").details.size(), 50u);
    EXPECT_EQ(copy.bridge.front().argsJson, "0");
    EXPECT_EQ(copy.bridge.size(), 200u);
    EXPECT_EQ(&copy.bridge.back(), &d.bridge[99]);  // still the same element
}

}  // namespace
}  // namespace bw
