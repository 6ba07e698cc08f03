// The behaviour every channel owes a facade, run against each implementation: the loopback and
// the real sandboxed service instantiate it with their own channel maker, by
// BW_INSTANTIATE_TEST_SUITE_P so that the cases run with the instantiating file's.
#pragma once

#include <gtest/gtest.h>

#include "tests/TestFiles.h"
#include "tests/remote/RemoteTestSupport.h"

namespace bw::test {

// One implementation under test. open() passes the same feature set to make and to the start
// configuration, so both sides agree on what is enabled.
struct ChannelKind {
    std::string name;
    std::function<std::shared_ptr<SandboxRemoteChannel>(std::set<std::string> features)> make;
};

// GoogleTest appends this to the test name, so names must be unique within an instantiation and
// hold only letters, digits and underscores.
inline std::string channelKindName(const ::testing::TestParamInfo<ChannelKind>& info) { return info.param.name; }

// A test calls open() first; until then channel is null and run() would dereference it. What the
// channel reports is read back from the sink.
class ChannelContract : public ::testing::TestWithParam<ChannelKind> {
protected:
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<SandboxRemoteChannel> channel;

    // The sink is attached before start so that it is there to receive "loaded". Waiting for that
    // entry means the tests begin with a running widget.
    void open(std::set<std::string> features = {}) {
        channel = GetParam().make(features);
        channel->attach(sink);
        auto config = testConfig();
        config.features = features;
        channel->start("<p>w</p>", config);
        ASSERT_TRUE(sink->waitFor("loaded"));
    }
    // The channel is null if a test never opened it. A test may also have closed it already, so
    // close() must bear a second call.
    void TearDown() override {
        if (channel) channel->close();
    }
    // An event whose handler runs `js` (the fixture's `t` in scope).
    void run(const std::string& js) { channel->event(jsEvent(js)); }
    // Entries come back without the prefix, in the order recorded.
    std::vector<std::string> results() const { return sink->with("log result|"); }
};

// The thirty events are sent without waiting in between, so they can pile up; the results must
// still come out as 0 to 29.
TEST_P(ChannelContract, CallsArriveInTheOrderMade) {
    open();
    for (int i = 0; i < 30; ++i) run("t.log('" + std::to_string(i) + "')");
    ASSERT_TRUE(sink->waitFor("log result|", 30));
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(results(), expected);
}

TEST_P(ChannelContract, MorphAndEvaluateCompleteExactlyOnce) {
    open({"morphUpdates"});
    // The counters are atomic because completions may run on another thread. Each callback stores
    // its result before it counts, so once the wait sees the count, the result can be read.
    std::atomic<int> morphs{0}, evaluations{0};
    std::optional<bool> morphed;
    std::optional<std::string> evaluated;
    channel->morph("<p>m</p>", [&](bool ok) {
        morphed = ok;
        ++morphs;
    });
    channel->evaluateTrusted("return 6 * 7", [&](std::optional<std::string> r) {
        evaluated = r;
        ++evaluations;
    });
    ASSERT_TRUE(sink->waitUntil([&] { return morphs == 1 && evaluations == 1; }));
    EXPECT_EQ(morphed, true);
    EXPECT_EQ(evaluated, R"({"ok":true,"value":42})");

    // Calls on a closed channel must still complete, with false and with no value, so that no
    // caller waits forever.
    channel->close();
    channel->morph("<p/>", [&](bool ok) {
        morphed = ok;
        ++morphs;
    });
    channel->evaluateTrusted("return 1", [&](std::optional<std::string> r) {
        evaluated = r;
        ++evaluations;
    });
    ASSERT_TRUE(sink->waitUntil([&] { return morphs == 2 && evaluations == 2; }));
    EXPECT_EQ(morphed, false);
    EXPECT_EQ(evaluated, std::nullopt);
    // Nothing completes twice.
    run("t.log('after')");
    EXPECT_EQ(morphs, 2);
    EXPECT_EQ(evaluations, 2);
}

// No request was made, so neither 77 nor -1 can match one. The log afterwards proves that the
// channel survived.
TEST_P(ChannelContract, AnswersForUnknownIdsAreIgnored) {
    open();
    channel->answer(77, SandboxRemoteOutcome::answer("x"));
    channel->answer(-1, SandboxRemoteOutcome::unsupported());
    run("t.log('still here')");
    ASSERT_TRUE(sink->waitFor("log result|"));
    EXPECT_EQ(results(), std::vector<std::string>{"still here"});
}

TEST_P(ChannelContract, QueriesGoToTheSinkAndBack) {
    open();
    // Wraps the query text unchanged, so the script must receive {"echo":{"q":1}}. The script uses
    // the answer as a return value, so it waits for it.
    sink->answerQuery = [](const std::string& q) { return LayoutQueryAnswer{"{\"echo\":" + q + "}", std::nullopt}; };
    run(R"(t.log(t.host("query", '{"q":1}')))");
    ASSERT_TRUE(sink->waitFor("log result|"));
    EXPECT_EQ(sink->with("query "), std::vector<std::string>{R"({"q":1})"});
    EXPECT_EQ(results(), std::vector<std::string>{R"({"echo":{"q":1}})"});
}

// The first reason wins and the second stop adds no report. Later events and garbage collection
// are harmless and produce nothing.
TEST_P(ChannelContract, StopReportsOneDeath) {
    open();
    channel->stop("owner left");
    channel->stop("twice");
    ASSERT_TRUE(sink->waitFor("died "));
    run("t.log('late')");
    channel->collectGarbage();
    EXPECT_EQ(sink->with("died "), std::vector<std::string>{"owner left"});
    EXPECT_TRUE(results().empty());
}

}  // namespace bw::test
