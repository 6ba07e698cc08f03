// Build helper for scripts/build-bundles: prints the stamp line the bundles must carry, and
// compiles a stamped bundle into its bytecode container with the native engine (the container
// serves both backends).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "WidgetSandbox/engine/BundleStamp.h"
#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"

namespace {

// Returns 2, which tells a wrong command line from a failed compile, which returns 1.
int usage() {
    std::fputs("usage: bw-bundle-tool stamp | compile SOURCE NAME OUTPUT\n", stderr);
    return 2;
}

int compile(const std::string& sourcePath, const std::string& name, const std::string& outputPath) {
    std::ifstream in(sourcePath, std::ios::binary);
    if (!in) {
        std::cerr << "bw-bundle-tool: cannot read " << sourcePath << "\n";
        return 1;
    }
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Uses the local engine's own stack limit.
    bw::QuickJSContext js(256 << 20, bw::LocalSandboxEngine::maxStackBytes, bw::QuickJSBackend::native);
    auto container = js.compileBytecode(source, name);
    // Tested before the output is opened, so a source that does not compile leaves an existing
    // output file untouched.
    if (!container) {
        std::cerr << "bw-bundle-tool: " << name << ": " << container.error().text << "\n";
        return 1;
    }
    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(container->data()), static_cast<std::streamsize>(container->size()));
    // A stream that could not be opened is already in a failed state, so that case also returns 1.
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // `argc` includes the program's name, so "stamp" needs exactly 2 and "compile" with its three
    // operands exactly 5; anything else, extra arguments included, prints the usage.
    if (argc == 2 && std::string(argv[1]) == "stamp") {
        std::cout << bw::BundleStamp::glue().line() << "\n";
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "compile") return compile(argv[2], argv[3], argv[4]);
    return usage();
}
