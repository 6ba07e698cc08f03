// The "BWQB" container, written and read by every backend this build carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WidgetSandbox/runtime/BytecodeContainer.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "tests/runtime/Backends.h"

namespace bw {
namespace {

using ::testing::StartsWith;

// Matched with a newline appended, so the whole first line of the error text has to agree, while
// whatever follows it, such as a stack, is left open.
const std::string notABlob = "TypeError: bytecode: not a BWQB blob";
const std::string staleSource = "TypeError: bytecode: compiled from a different source (stale .qbc?)";

// Each test gets a fresh engine per backend, so globals set by one test never reach another and
// the run counter starts out undefined.
class BytecodeConformance : public ::testing::TestWithParam<QuickJSBackend> {
protected:
    QuickJSContext js{64 << 20, 1 << 20, GetParam()};
    // Counts its own runs in a global, so a result of "ran 1" shows that no earlier attempt in the
    // same test executed the script: undefined || 0 gives 0, plus 1.
    const std::string source = "globalThis.runs = (globalThis.runs || 0) + 1; 'ran ' + runs";

    // A failed compile is recorded with EXPECT and yields an empty vector, because the ASSERT
    // macros can't be used in a function that returns a value.
    std::vector<uint8_t> compiled(const std::string& text) {
        auto bytes = js.compileBytecode(text, "bundle.js");
        EXPECT_TRUE(bytes) << bytes.error().description();
        return bytes ? *bytes : std::vector<uint8_t>{};
    }
    // The refusal text, or "<ran>" when the container was accepted.
    std::string refusal(const std::vector<uint8_t>& container, const std::string& text) {
        auto result = js.evaluateBytecode(container, text);
        return result ? "<ran>" : result.error().text;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, BytecodeConformance, ::testing::ValuesIn(test::backendsOfThisBuild()),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

TEST_P(BytecodeConformance, RoundTripRunsTheScript) {
    const std::vector<uint8_t> container = compiled(source);
    EXPECT_EQ(js.evaluateBytecode(container, source)->string(), "ran 1");
    // The container is not used up by a run, and the global lives on in the same context, so the
    // second run counts to 2.
    EXPECT_EQ(js.evaluateBytecode(container, source)->string(), "ran 2");
    EXPECT_EQ(js.evaluate("runs", "check.js")->number(), 2);
}

TEST_P(BytecodeConformance, HeaderTiesTheContainerToItsSource) {
    const std::vector<uint8_t> container = compiled(source);
    const auto header = BytecodeContainer::header(container);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (BytecodeContainer::Header{1, source.size(), BytecodeContainer::sourceHash(source)}));

    // An empty source still compiles to a container with a readable header, whose length field is
    // 0.
    const auto empty = BytecodeContainer::header(compiled(""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->sourceLength, 0u);
    EXPECT_EQ(empty->sourceHash, BytecodeContainer::sourceHash(""));
    EXPECT_NE(BytecodeContainer::sourceHash(""), 0xcbf29ce484222325u);  // not FNV's own offset basis
}

TEST_P(BytecodeConformance, RefusesContainersThatDoNotMatch) {
    const std::vector<uint8_t> container = compiled(source);
    std::string changed = source;
    // Turns the final "runs" into "runx". The length stays equal, so only the hash can tell the
    // two sources apart.
    changed[source.size() - 1] = 'x';
    std::vector<uint8_t> format2 = container;
    // Byte 4 is the first after the four magic bytes and belongs to the format number, hence
    // "container format 2" in the expected refusal.
    format2[4] = 2;
    std::vector<uint8_t> badMagic = container;
    badMagic[0] = 'X';
    const std::vector<uint8_t> header24(container.begin(), container.begin() + 24);
    const std::vector<uint8_t> cut23(container.begin(), container.begin() + 23);

    const struct {
        const char* what;
        std::vector<uint8_t> container;
        std::string source;
        std::string refusal;
    } cases[] = {
        {"one byte changed", container, changed, staleSource},
        {"one byte longer", container, source + " ", staleSource},
        {"one byte shorter", container, source.substr(0, source.size() - 1), staleSource},
        {"empty", {}, source, notABlob},
        {"23 bytes", cut23, source, notABlob},
        {"another magic", badMagic, source, notABlob},
        {"24 bytes of another magic", std::vector<uint8_t>(24, 'Q'), source, notABlob},
        {"format 2", format2, source, "TypeError: bytecode: container format 2, expected 1"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(refusal(c.container, c.source), StartsWith(c.refusal + "\n")) << c.what;
    }
    // Nothing ran, and the engine is as usable as before.
    EXPECT_EQ(js.evaluate("globalThis.runs", "check.js")->isUndefined(), true);
    // Still "ran 1": a refused container that had executed would have raised the counter.
    EXPECT_EQ(js.evaluateBytecode(container, source)->string(), "ran 1");
}

TEST_P(BytecodeConformance, TruncatedObjectIsRefusedByTheEngineReader) {
    const std::vector<uint8_t> container = compiled(source);
    // The source matches here, so the cuts test the object behind the header: none of it at 24
    // bytes, one byte at 25, then half the container and all but its last byte.
    for (size_t keep : {size_t{24}, size_t{25}, container.size() / 2, container.size() - 1}) {
        const std::vector<uint8_t> cut(container.begin(), container.begin() + static_cast<long>(keep));
        // Only the refusal is required, as the wording may differ by cut and backend.
        EXPECT_NE(refusal(cut, source), "<ran>") << keep;
    }
    EXPECT_EQ(js.evaluateBytecode(container, source)->string(), "ran 1");
}

TEST_P(BytecodeConformance, CompileErrorsAreExceptions) {
    auto bytes = js.compileBytecode("let = ;", "bad.js");
    // Must stop the test on failure, since error() is read next and exists only when compiling
    // failed.
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, QuickJSError::Kind::exception);
    EXPECT_THAT(bytes.error().text, StartsWith("SyntaxError: "));
}

}  // namespace
}  // namespace bw
