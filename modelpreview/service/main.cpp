// The Orrery service's entry: serves import requests under the service watchdog until the client
// application goes away.
#include "modelpreview/client/OrreryInterface.h"
#include "modelpreview/service/ModelPreviewImportService.h"

int main() { bw::ModelPreviewImportService::run(bw::OrreryInterface::serviceTimeout); }
