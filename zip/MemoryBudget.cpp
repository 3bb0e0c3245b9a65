#include "MemoryBudget.h"

#include <algorithm>

#include "Platform.h"

std::uint64_t TMemoryBudget::ForThisMachine() {
    // A quarter leaves room for the rest of the machine; unknown, the cap.
    const std::uint64_t physical = Platform::PhysicalMemory();
    return physical == 0 ? Cap : std::min(Cap, physical / 4);
}
