// Stands in for AutoUpdate's "--remove-old" mode: removes the updater's trash
// in the folder named first, as the detached process after a client's start.

#include <string>
#include <vector>

#include "InstallFolder.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    return RemoveHandedOver(argv[1], std::vector<std::string>(argv + 2, argv + argc)) == 0 ? 0 : 1;
}
