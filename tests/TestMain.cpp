// The main of every test executable. One executable holds the suites of a whole test folder, so a
// filter may also name a suite file: "@HostCallTest" stands for every test defined in
// HostCallTest.cpp, in either half of the filter ("-@HostCallTest" leaves them out). ctest lists a
// file's tests this way to give them its properties; scripts/stress and the ThreadSanitizer pass
// run one file's tests by it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/TestFiles.h"

namespace {

// Instantiated suite name to the file that instantiates it, filled as the files load.
std::map<std::string, std::string, std::less<>>& instantiations() {
    static std::map<std::string, std::string, std::less<>> files;
    return files;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::string_view fileStem(std::string_view path) {
    if (size_t slash = path.find_last_of('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (size_t dot = path.find('.'); dot != std::string_view::npos) path = path.substr(0, dot);
    return path;
}

// The file a test belongs to: where its suite was instantiated when that was recorded, else where
// gtest says it is defined.
std::string_view fileOf(const testing::TestSuite& suite, const testing::TestInfo& test) {
    auto instantiated = instantiations().find(std::string_view(suite.name()));
    return fileStem(instantiated != instantiations().end() ? instantiated->second.c_str() : test.file());
}

// The patterns of one half of a filter with each "@File" replaced by the full names of that file's
// tests. A file without tests keeps its token, which matches no test name.
std::string expand(std::string_view patterns) {
    std::string expanded;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (const std::string& pattern : split(patterns, ':')) {
        std::vector<std::string> names;
        if (pattern.starts_with('@')) {
            std::string_view file = std::string_view(pattern).substr(1);
            for (int s = 0; s < unit.total_test_suite_count(); ++s) {
                const testing::TestSuite& suite = *unit.GetTestSuite(s);
                for (int t = 0; t < suite.total_test_count(); ++t) {
                    const testing::TestInfo& test = *suite.GetTestInfo(t);
                    if (fileOf(suite, test) == file) names.push_back(std::string(suite.name()) + "." + test.name());
                }
            }
        }
        if (names.empty()) names.push_back(pattern);
        for (const std::string& name : names) {
            if (!expanded.empty()) expanded += ':';
            expanded += name;
        }
    }
    return expanded;
}

}  // namespace

bool bw::testfiles::instantiatedIn(const char* suite, const char* file) {
    instantiations()[suite] = file;
    return true;
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string filter = GTEST_FLAG_GET(filter);
    if (filter.find('@') != std::string::npos) {
        size_t dash = filter.find('-');
        std::string positive = expand(std::string_view(filter).substr(0, dash));
        if (dash != std::string::npos) positive += "-" + expand(std::string_view(filter).substr(dash + 1));
        GTEST_FLAG_SET(filter, positive);
    }
    return RUN_ALL_TESTS();
}
