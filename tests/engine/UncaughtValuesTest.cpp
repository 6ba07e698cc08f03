// What a widget throws reads the same on every path: at boot the engine describes the exception that
// reaches it; in timers, listeners, frame callbacks and microtasks the sandbox bundle catches it and
// must describe it alike. On the built bundle, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "EngineTestSupport.h"

namespace bw::test {
namespace {

class UncaughtValues : public ::testing::TestWithParam<QuickJSBackend> {};
INSTANTIATE_TEST_SUITE_P(Backends, UncaughtValues, ::testing::ValuesIn(backendsOfThisBuild()), backendName);

// The static is filled on the first call and then shared, so the bundle directory is opened once
// for all cases and backends.
std::shared_ptr<const SandboxResources> builtResources() {
    static auto resources = std::make_shared<const SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    return resources;
}

// One page throws the same value on five paths, and the five error lines must be equal. The
// comparison therefore needs no order, but it does catch a missing or an extra line. A thrown
// value must not end the engine either.
TEST_P(UncaughtValues, EveryPathDescribesAThrownValueAsTheBootDoes) {
    const struct {
        const char* value;
        const char* described;
    } cases[] = {
        {"42", "Uncaught 42"},
        {"'x'", "Uncaught x"},
        {"{a: 1}", R"(Uncaught {"a":1})"},
        {"Symbol('s')", "Uncaught Symbol(s)"},
        {"null", "Uncaught null"},
        {"undefined", "Uncaught undefined"},
        {"5n", "Uncaught 5n"},
        {"[1, 'two']", "Uncaught 1,two"},
        {"new Map()", "Uncaught [object Map]"},
        {"{toString() { return 'own text'; }}", "Uncaught own text"},
        {"{name: 'Custom', message: 'said'}", "Uncaught Custom: said"},
        {"{message: 'no name'}", "Uncaught Error: no name"},
        {"{get name() { throw 1; }, message: 'm'}", "Uncaught Error: m"},
    };
    // The names only document the paths; the code uses their number, 5.
    const char* paths[] = {"boot", "timer", "listener", "frame", "microtask"};
    for (const auto& c : cases) {
        const std::string v = c.value;
        // The first script arms four paths, and its listener throws at once through dispatchEvent.
        // The second script throws at its top level, which is the boot path.
        const std::string html = "<p id='p'>x</p><script>"
                                 "setTimeout(() => { throw " + v + "; }, 0);"
                                 "p.addEventListener('poke', () => { throw " + v + "; });"
                                 "p.dispatchEvent(new Event('poke'));"
                                 "requestAnimationFrame(() => { throw " + v + "; });"
                                 "queueMicrotask(() => { throw " + v + "; });"
                                 "</script><script>throw " + v + ";</script>";
        BootedEngine booted(std::make_shared<RecordingDelegate>(), testConfig(), GetParam(), builtResources(), html);
        // The requestAnimationFrame callback needs a frame from the host to run.
        booted.engine->frame(16);
        // The timeout runs on real time, so this polls for up to 500 times 10 ms, about 5 s, and
        // stops early once five errors are in.
        for (int wait = 0; wait < 500 && booted.delegate->logs("error").size() < std::size(paths); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            settle(*booted.engine);
        }
        EXPECT_THAT(booted.delegate->logs("error"), ::testing::ElementsAreArray(std::vector<std::string>(std::size(paths), c.described)))
            << c.value;
        EXPECT_THAT(booted.delegate->deaths(), ::testing::IsEmpty()) << c.value;
    }
}

}  // namespace
}  // namespace bw::test
