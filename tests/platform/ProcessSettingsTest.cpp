#include "platform/ProcessSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bw {
namespace {

// Each test has a record type of its own, so each starts from its defaults.
struct Named {
    int value = 1;
    std::string name = "default";
};

TEST(ProcessSettings, DefaultsUntilInstalledAndScopesPutBackWhatTheyReplaced) {
    EXPECT_EQ(ProcessSettings<Named>::current()->value, 1);
    EXPECT_EQ(ProcessSettings<Named>::current()->name, "default");
    {
        SettingsScope outer(Named{2, "outer"});
        EXPECT_EQ(ProcessSettings<Named>::current()->name, "outer");
        {
            SettingsScope inner(Named{3, "inner"});
            EXPECT_EQ(ProcessSettings<Named>::current()->value, 3);
            // A setter inside the scope changes the scope's record only.
            ProcessSettings<Named>::update([](Named& named) { named.value = 4; });
            EXPECT_EQ(ProcessSettings<Named>::current()->value, 4);
            EXPECT_EQ(ProcessSettings<Named>::current()->name, "inner");
        }
        EXPECT_EQ(ProcessSettings<Named>::current()->value, 2);
        EXPECT_EQ(ProcessSettings<Named>::current()->name, "outer");
    }
    EXPECT_EQ(ProcessSettings<Named>::current()->name, "default");
    ProcessSettings<Named>::install(Named{5, "installed"});
    EXPECT_EQ(ProcessSettings<Named>::current()->value, 5);
    ProcessSettings<Named>::install(Named{});
}

struct Counts {
    int first = 0;
    int second = 0;
};

TEST(ProcessSettings, ConcurrentUpdatesOfDifferentFieldsLoseNone) {
    SettingsScope fresh(Counts{});
    constexpr int rounds = 2000;
    std::thread other([] {
        for (int i = 0; i < rounds; ++i) ProcessSettings<Counts>::update([](Counts& counts) { ++counts.second; });
    });
    for (int i = 0; i < rounds; ++i) ProcessSettings<Counts>::update([](Counts& counts) { ++counts.first; });
    other.join();
    EXPECT_EQ(ProcessSettings<Counts>::current()->first, rounds);
    EXPECT_EQ(ProcessSettings<Counts>::current()->second, rounds);
}

// Writers keep both fields equal; a reader that saw them differ saw a record half replaced.
struct Pair {
    long first = 0;
    long second = 0;
};

TEST(ProcessSettings, ReadersOnOtherThreadsSeeWholeRecordsThatStayAsTheyWere) {
    SettingsScope fresh(Pair{});
    std::atomic<bool> done{false};
    std::atomic<long> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto held = ProcessSettings<Pair>::current();
                const long first = held->first;
                if (held->second != first) ++torn;
                std::this_thread::yield();
                // Replaced meanwhile or not, the held record reads as it did.
                if (held->first != first || held->second != first) ++torn;
                ++reads;
            }
        });
    for (long i = 1; i <= 3001; ++i) {
        if (i % 3 == 0) {
            SettingsScope scoped(Pair{-i, -i});
        } else if (i % 3 == 1) {
            ProcessSettings<Pair>::install(Pair{i, i});
        } else {
            ProcessSettings<Pair>::update([i](Pair& pair) { pair.first = pair.second = i; });
        }
    }
    // Let each reader finish a few reads after the last write.
    const long seen = reads.load();
    while (reads.load() < seen + 10) std::this_thread::yield();
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(ProcessSettings<Pair>::current()->first, 3001);  // installed last
}

}  // namespace
}  // namespace bw
