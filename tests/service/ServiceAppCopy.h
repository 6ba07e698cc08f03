// A copy of the built Strandel service application whose bundle carries scripts of the caller's
// own, so a test or benchmark drives the real process with them. It lives in a temporary folder,
// removed with the copy. A target using it defines BW_STRANDEL_APP_DIR and BW_STRANDEL_EXECUTABLE.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "WidgetSandbox/engine/SandboxResources.h"
#include "platform/TemporaryFolder.h"

namespace bw::test {

class ServiceAppCopy {
public:
    explicit ServiceAppCopy(const SandboxResources& resources) : folder_("bw-strandel-app") {
        namespace fs = std::filesystem;
        const fs::path& root = folder_.path();
        fs::path bundle = root / "Contents/XPCServices/StrandelService.xpc/Contents";
        fs::create_directories(bundle / "MacOS");
        fs::copy_file(BW_STRANDEL_EXECUTABLE, bundle / "MacOS/StrandelService", fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(BW_STRANDEL_APP_DIR) / "Contents/XPCServices/StrandelService.xpc/Contents/Info.json",
                      bundle / "Info.json", fs::copy_options::overwrite_existing);
        fs::path js = bundle / "Resources" / SandboxResources::bundleName / "WidgetJS";
        write(js / "sandbox-bundle.js", resources.sandboxBundle());
        write(js / "renderer-bundle.js", resources.rendererBundle());
        write(js / "validator-bundle.js", resources.validatorBundle());
        // Services of a root client run as nobody, who must read all of it.
        for (auto& entry : fs::recursive_directory_iterator(root))
            fs::permissions(entry.path(), fs::perms::others_read | fs::perms::group_read |
                                              (entry.is_directory() || entry.path().filename() == "StrandelService"
                                                   ? fs::perms::others_exec | fs::perms::group_exec
                                                   : fs::perms::none),
                            fs::perm_options::add);
        fs::permissions(root, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    }

    const std::filesystem::path& root() const { return folder_.path(); }

private:
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    TemporaryFolder folder_;
};

}  // namespace bw::test
