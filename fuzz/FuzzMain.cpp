// libFuzzer's entry points for an executable holding several fuzz targets: the name it was started
// under (a link named after a target) picks the one every input goes to.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz/FuzzTarget.h"

namespace bw::fuzz {
namespace {

std::map<std::string, TestOneInput>& registeredTargets() {
    static std::map<std::string, TestOneInput> targets;
    return targets;
}

TestOneInput chosenTarget = nullptr;

}  // namespace

bool registerTarget(const char* name, TestOneInput test) {
    registeredTargets().emplace(name, test);
    return true;
}

}  // namespace bw::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const std::string path = *argc > 0 ? (*argv)[0] : "";
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const auto& targets = bw::fuzz::registeredTargets();
    if (auto found = targets.find(name); found != targets.end()) {
        bw::fuzz::chosenTarget = found->second;
        return 0;
    }
    std::fprintf(stderr, "%s: no fuzz target is named \"%s\"; start it through one of the links named", path.c_str(),
                 name.c_str());
    for (const auto& [target, test] : targets) std::fprintf(stderr, " %s", target.c_str());
    std::fprintf(stderr, "\n");
    std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return bw::fuzz::chosenTarget(data, size);
}
