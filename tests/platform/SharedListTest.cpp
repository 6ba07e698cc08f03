#include "platform/SharedList.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace bw {
namespace {

// Chunks of 4 so that every case crosses chunk and spine boundaries.
using List = SharedList<std::string, 4>;

std::vector<std::string> contents(const List& list) { return {list.begin(), list.end()}; }

// Copies taken at every step, appended to and dropped from in turn, read as the vectors they model:
// a copy never sees what another appended, whoever appended first at the same place.
TEST(SharedList, CopiesAppendedToInTurnKeepTheirOwnValues) {
    std::mt19937 random(7);
    std::vector<List> lists(1);
    std::vector<std::vector<std::string>> models(1);
    for (int step = 0; step < 5000; ++step) {
        const size_t i = random() % lists.size();
        switch (random() % 8) {
        case 0:
            if (lists.size() < 12) {
                lists.push_back(lists[i]);
                models.push_back(models[i]);
                EXPECT_TRUE(lists.back().empty() || lists.back().sharesStorageWith(lists[i]));
            }
            break;
        case 1: {
            const size_t n = random() % 6;
            lists[i].drop_front(n);
            models[i].erase(models[i].begin(), models[i].begin() + long(std::min(n, models[i].size())));
            break;
        }
        case 2:
            if (random() % 50 == 0) {
                lists[i].clear();
                models[i].clear();
            }
            break;
        default: {
            const std::string value = std::to_string(step) + std::string(random() % 40, 'x');
            lists[i].push_back(value);
            models[i].push_back(value);
        }
        }
        ASSERT_EQ(contents(lists[i]), models[i]) << "step " << step;
        const size_t j = random() % lists.size();
        ASSERT_EQ(lists[i] == lists[j], models[i] == models[j]) << "step " << step;
    }
    for (size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(contents(lists[i]), models[i]);
}

TEST(SharedList, ACopySharesTheElementsItSees) {
    List list{"a", "b", "c", "d", "e", "f"};
    const List copy = list;
    list.push_back("g");
    ASSERT_EQ(copy.size(), 6u);
    for (size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(&copy[i], &list[i]);
    EXPECT_EQ(copy, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_NE(copy, list);
    // Equal values in storage of their own are equal too.
    EXPECT_EQ(copy, (List{"a", "b", "c", "d", "e", "f"}));
    EXPECT_FALSE(copy.sharesStorageWith(List{"a"}));

    List moved = std::move(list);
    EXPECT_EQ(moved.size(), 7u);
    EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a list moved from is empty and usable
    list.push_back("again");
    EXPECT_EQ(list, (std::vector<std::string>{"again"}));
}

// A bounded window that drops its oldest half again and again keeps no more chunks than it needs.
TEST(SharedList, AWindowDroppingItsFrontKeepsItsBound) {
    SharedList<std::shared_ptr<int>, 4> window;
    auto counted = std::make_shared<int>(0);
    for (int i = 0; i < 10000; ++i) {
        if (window.size() >= 20) window.drop_front(10);
        window.push_back(counted);
    }
    EXPECT_EQ(window.size(), 20u);
    // The window's 20, plus the dropped ones left in its first chunk and in chunks an old spine kept.
    EXPECT_LT(counted.use_count(), 80);
}

// Copies handed to another thread are read there while the owner appends past them.
TEST(SharedList, CopiesReadOnAnotherThreadWhileTheOwnerAppends) {
    std::mutex lock;
    SharedList<std::string, 8> published;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            SharedList<std::string, 8> copy;
            {
                std::lock_guard guard(lock);
                copy = published;
            }
            for (size_t i = 0; i < copy.size(); ++i) ASSERT_EQ(copy[i], "line " + std::to_string(i));
        }
    });
    SharedList<std::string, 8> owner;
    for (int i = 0; i < 20000; ++i) {
        owner.push_back("line " + std::to_string(i));
        std::lock_guard guard(lock);
        published = owner;
    }
    done = true;
    reader.join();
    EXPECT_EQ(published.size(), 20000u);
}

}  // namespace
}  // namespace bw
