// The Strandel service's entry: runs widget engines for the client application that launched it.
#include "service/StrandelService.h"

int main() { bw::StrandelService::run(); }
