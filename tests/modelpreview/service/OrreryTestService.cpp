// The Orrery service with a three-second watchdog, for the tests: a model whose first line is "# hang"
// never finishes importing, and one whose first line is "# exit" ends the process with status 3.
#include <unistd.h>

#include <fstream>
#include <string>

#include "modelpreview/import/ModelPreviewImporter.h"
#include "modelpreview/service/ModelPreviewImportService.h"

int main() {
    bw::ModelPreviewImportService::Environment environment;
    environment.importer = [](const std::filesystem::path& model, const bw::ModelPreviewLimits& limits) {
        std::string first;
        std::getline(std::ifstream(model), first);
        if (first == "# hang")
            for (;;) ::pause();
        if (first == "# exit") ::_exit(3);
        return bw::ModelPreviewImporter::importPayload(model, limits);
    };
    bw::ModelPreviewImportService::run(3.0, std::move(environment));
}
