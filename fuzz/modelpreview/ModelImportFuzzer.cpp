// The asset road on hostile bytes: the first byte picks OBJ, STL or PLY, the rest is the file. Any
// result is fine; a crash, an over-read or an unbounded allocation is not.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "modelpreview/import/ModelPreviewImporter.h"
#include "platform/TemporaryFolder.h"

namespace {

const std::filesystem::path& folder() {
    static const bw::TemporaryFolder temporary("bw-import-fuzz");
    return temporary.path();
}

}  // namespace

// assimp's ASCII STL loader keeps the meshes and nodes it has made in local lists until the end, so
// a malformed facet that makes it throw leaks them; only leaks inside assimp are let through.
extern "C" const char* __lsan_default_suppressions() { return "leak:libassimp.so\n"; }

BW_FUZZ_TARGET(ModelImportFuzzer) {
    if (size < 1) return 0;
    static const char* extensions[] = {"obj", "stl", "ply"};
    const auto file = folder() / (std::string("model.") + extensions[data[0] % 3]);
    if (FILE* out = std::fopen(file.c_str(), "wb")) {
        if (size > 1) std::fwrite(data + 1, 1, size - 1, out);
        std::fclose(out);
    }
    auto payload = bw::ModelPreviewImporter::importPayload(file, bw::ModelPreviewLimits::standard());
    if (payload && payload->validate(bw::ModelPreviewLimits::standard())) std::abort();
    return 0;
}
