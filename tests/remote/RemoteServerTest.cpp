/*
 * Calls the remote server's delegate methods directly, as an engine would, and checks what arrives
 * at a recording sink. Requests and wallet calls go out under numeric ids, the tests answer by id,
 * and each outcome lands as text in a local vector. Closing the server settles what is still
 * pending as unsupported, and a request made after that never reaches the sink.
 */
#include <gtest/gtest.h>

#include "remote/SandboxRemoteServer.h"
#include "tests/remote/RemoteCodingSupport.h"
#include "tests/remote/RemoteTestSupport.h"

namespace bw {
namespace {

using test::RecordingSink;

struct Server {
    // Declared before the server because the server's initializer reads it.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<SandboxRemoteServer> server =
        SandboxRemoteServer::create(sink, {}, test::fixtureResources(), QuickJSBackend::native);
    LocalSandboxEngine& engine() { return *server->engine(); }
    // The destructor body runs before the members are released, so the engine still exists while
    // it settles.
    ~Server() { test::settle(engine()); }

    // Files a request through the delegate side, recording how its completion settles.
    void request(const std::string& data, std::vector<std::string>& settled) {
        server->engineRequest(engine(), WidgetRequest{data, false}, WidgetRequestCompletion([&settled, data](auto outcome) {
            std::string text = "unsupported";
            if (auto a = std::get_if<WidgetRequestAnswer>(&outcome.value)) text = "answer " + a->result.value_or("<none>");
            if (auto f = std::get_if<WidgetRequestFailure>(&outcome.value)) text = std::string(code(*f));
            settled.push_back(data + " " + text);
        }));
    }
};

// The wallet call between the two requests takes id 2, so the second request goes out as 3. With
// separate counters it would have been 2, and an answer to 2 would be ambiguous.
TEST(RemoteServer, RequestsAndWalletCallsShareOneIdSequence) {
    Server s;
    std::vector<std::string> settled;
    s.request("a", settled);
    SignDataPayload payload;
    payload.text = "t";
    s.server->engineWallet(s.engine(), WalletCall{WalletCall::SignData{payload, "d"}},
                           WidgetRequestCompletion([&](auto) { settled.push_back("wallet"); }));
    s.request("b", settled);
    EXPECT_EQ(s.sink->with("request "), (std::vector<std::string>{"1|a|bot", "3|b|bot"}));
    EXPECT_EQ(s.sink->with("wallet "), std::vector<std::string>{"2"});
    EXPECT_EQ(test::text(s.sink->wallets.at(0)), R"([1,"signData",{"type":"text","text":"t"},"d"])");
    // Nothing has been answered yet, so no completion may have run.
    EXPECT_TRUE(settled.empty());
}

TEST(RemoteServer, EachPendingEntrySettlesExactlyOnce) {
    Server s;
    std::vector<std::string> settled;
    s.request("a", settled);  // 1
    s.request("b", settled);  // 2
    s.request("c", settled);  // 3
    // Ids 1 to 3 are in use, so an answer to 5 matches nothing and must change nothing.
    s.server->answer(5, SandboxRemoteOutcome::answer("x"));
    s.server->answer(3, SandboxRemoteOutcome::answer(std::nullopt));
    // The first answer to 3 used up its entry; this repeat must not run the completion again.
    s.server->answer(3, SandboxRemoteOutcome::answer("again"));
    s.server->answer(1, SandboxRemoteOutcome::failure(WidgetRequestFailure::rejected));
    EXPECT_EQ(settled, (std::vector<std::string>{"c answer <none>", "a REJECTED"}));
    s.server->close();
    EXPECT_EQ(settled.back(), "b unsupported");
    // Closing already settled 2, so the late answer finds no entry.
    s.server->answer(2, SandboxRemoteOutcome::answer("late"));
    s.request("d", settled);  // after close: settled at once, no id, nothing sent
    EXPECT_EQ(settled, (std::vector<std::string>{"c answer <none>", "a REJECTED", "b unsupported", "d unsupported"}));
    // Still the three requests from before the close: "d" was not sent.
    EXPECT_EQ(s.sink->with("request ").size(), 3u);
}

TEST(RemoteServer, CloseSettlesEverythingBeforeTheEngineDies) {
    Server s;
    std::vector<std::string> settled;
    for (auto data : {"a", "b", "c"}) s.request(data, settled);
    s.server->close();
    // Sorted because the order in which closing settles the entries is not part of the check.
    std::sort(settled.begin(), settled.end());
    EXPECT_EQ(settled, (std::vector<std::string>{"a unsupported", "b unsupported", "c unsupported"}));
    test::settle(s.engine());
    // Closed: the engine's own death is not forwarded.
    EXPECT_TRUE(s.sink->with("died ").empty());
}

TEST(RemoteServer, DelegateCallsBecomeSinkCalls) {
    Server s;
    auto& e = s.engine();
    s.server->engineOps(e, "[1]");
    StagedCanvasBatches canvas;
    // The recorder notes how many batches came along, not their keys, so this one batch under key
    // 4 shows as "|1".
    canvas[4] = WidgetCanvasBatch({1}, {});
    s.server->engineOpsWithCanvas(e, "[2]", canvas);
    // Leaves no entry: the list below goes straight from the ops to the anchor.
    s.server->engineAction(e, WidgetAction{WidgetAction::Ready{}});
    s.server->engineResizeAnchor(e, WidgetResizeAnchor::bottom);
    // An absent map is left out of the JSON, while an empty one is written as {}. The three
    // commits cover session alone, neither map, and an empty local map beside a session value that
    // needs escaping.
    s.server->engineStorageCommit(e, SdkPolicy::StorageCommit{std::nullopt, StringMap{{"k", "v"}}});
    s.server->engineStorageCommit(e, SdkPolicy::StorageCommit{});
    s.server->engineStorageCommit(e, SdkPolicy::StorageCommit{StringMap{}, StringMap{{"a", "\""}}});
    EXPECT_EQ(s.sink->entries(), (std::vector<std::string>{"ops [1]|0", "ops [2]|1", "anchor bottom",
                                                           R"(storage {"session":{"k":"v"}})", "storage {}",
                                                           R"(storage {"local":{},"session":{"a":"\""}})"}));
}

}  // namespace
}  // namespace bw
