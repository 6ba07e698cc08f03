/*
 * Checks how SandboxResources reads the three bundle texts and the optional bytecode from a
 * folder, how it turns a foreign stamp into a refusal, and how the shared instance finds its
 * folder. The fixture fills a temporary folder with correctly stamped bundles before each test,
 * and a test then adds, removes or spoils single files before it constructs the resources. The
 * refusal order is tested on texts passed straight to the constructor, without files.
 */
#include "WidgetSandbox/engine/SandboxResources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "WidgetSandbox/engine/BundleStamp.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

std::string stamped(const std::string& body) { return BundleStamp::glue().line() + "\n" + body; }
// Ends with its own newline, so a body can be appended directly, as stamped() does for the valid
// stamp.
const std::string badStamp = "/* widget-sandbox version=0.6.5 protocol=2 profile=1 sdk=1 */\n";

class SandboxResourcesFolder : public ::testing::Test {
protected:
    // A death test's child runs the test again and dies before TearDown: it works in the parent's
    // folder (named in the environment it inherits), so nothing is left behind.
    static constexpr const char* folderVariable = "BW_RESOURCES_TEST_FOLDER";
    // Evaluated when the fixture object is built, before SetUp sets the variable. The process id
    // and test name keep parallel runs and different tests apart.
    fs::path bundle = ::getenv(folderVariable)
                          ? fs::path(::getenv(folderVariable))
                          : fs::temp_directory_path() /
                                ("bw-resources-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());

    void SetUp() override {
        ::setenv(folderVariable, bundle.c_str(), 1);
        // Accepts a folder that already exists, which is the case in a death test's child.
        fs::create_directories(bundle / "WidgetJS");
        write("sandbox-bundle.js", stamped("/* sandbox */"));
        write("renderer-bundle.js", stamped("/* renderer */"));
        write("validator-bundle.js", stamped("/* validator */"));
    }
    void TearDown() override {
        ::unsetenv(folderVariable);
        // Clearing the variable first lets the next test in this process choose its own folder.
        fs::remove_all(bundle);
    }
    void write(const std::string& name, const std::string& bytes) {
        // Binary mode keeps the bytes unchanged. The temporary stream closes at the end of the
        // statement, so the file is complete before anything reads it.
        std::ofstream(bundle / "WidgetJS" / name, std::ios::binary) << bytes;
    }
};

TEST_F(SandboxResourcesFolder, LoadsTextsWithoutBytecodeAndNoRefusal) {
    SandboxResources resources(bundle);
    EXPECT_EQ(resources.sandboxBundle(), stamped("/* sandbox */"));
    EXPECT_EQ(resources.rendererBundle(), stamped("/* renderer */"));
    EXPECT_EQ(resources.validatorBundle(), stamped("/* validator */"));
    EXPECT_FALSE(resources.sandboxBytecode());
    EXPECT_FALSE(resources.validatorBytecode());
    EXPECT_FALSE(resources.refusal());
}

TEST_F(SandboxResourcesFolder, ReadsBytecodeAsRawBytes) {
    // The explicit length matters: without it the string would end at the NUL, after four of the
    // six bytes.
    write("sandbox-bundle.qbc", std::string("BWQB\0\x01", 6));
    SandboxResources resources(bundle);
    ASSERT_TRUE(resources.sandboxBytecode());
    EXPECT_EQ(*resources.sandboxBytecode(), (SandboxResources::Bytes{'B', 'W', 'Q', 'B', 0, 1}));
    EXPECT_FALSE(resources.validatorBytecode());
}

TEST_F(SandboxResourcesFolder, MissingOrMalformedRequiredTextStopsTheProcess) {
    // In this style the child process starts the test program afresh and runs the test up to the
    // death statement, instead of continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::remove(bundle / "WidgetJS" / "renderer-bundle.js");
    EXPECT_DEATH(SandboxResources{bundle}, "WidgetSandbox: missing resource WidgetJS/renderer-bundle.js");
    // Restored so that the second death can come only from the validator text. There, 0xC3 opens a
    // two-byte UTF-8 sequence that "(" cannot complete, and undecodable text is reported like a
    // missing file.
    write("renderer-bundle.js", stamped("/* renderer */"));
    write("validator-bundle.js", stamped("\xC3("));
    EXPECT_DEATH(SandboxResources{bundle}, "WidgetSandbox: missing resource WidgetJS/validator-bundle.js");
}

// The constructor takes sandbox, renderer, validator, but refusals are looked for in the order
// sandbox, validator, renderer. With the last two both bad, the validator is named.
TEST(SandboxResources, FirstRefusalWinsInSandboxValidatorRendererOrder) {
    const struct {
        bool sandboxBad, rendererBad, validatorBad;
        const char* named;
    } cases[] = {
        {false, false, false, nullptr},
        {false, false, true, "validator-bundle.js"},
        {false, true, false, "renderer-bundle.js"},
        {false, true, true, "validator-bundle.js"},
        {true, true, true, "sandbox-bundle.js"},
    };
    for (const auto& c : cases) {
        auto text = [](bool bad, const char* body) { return bad ? badStamp + body : stamped(body); };
        SandboxResources resources(text(c.sandboxBad, "s"), text(c.rendererBad, "r"), text(c.validatorBad, "v"),
                                   std::nullopt, std::nullopt);
        if (!c.named) {
            EXPECT_FALSE(resources.refusal());
            continue;
        }
        ASSERT_TRUE(resources.refusal());
        EXPECT_EQ(*resources.refusal(), *BundleStamp::refusal(badStamp, c.named));
    }
}

TEST_F(SandboxResourcesFolder, SharedIsOneInstanceFromThePackageBundle) {
    ::setenv(SandboxResources::bundleOverrideVariable, bundle.c_str(), 1);
    EXPECT_EQ(SandboxResources::packageBundlePath(), bundle);
    // The override must be in place before the first call in the process, because later calls
    // return the same instance.
    auto first = SandboxResources::shared();
    EXPECT_EQ(first, SandboxResources::shared());
    EXPECT_EQ(first->sandboxBundle(), stamped("/* sandbox */"));
    ::unsetenv(SandboxResources::bundleOverrideVariable);
    EXPECT_EQ(SandboxResources::packageBundlePath().filename(), SandboxResources::bundleName);
}

}  // namespace
}  // namespace bw
