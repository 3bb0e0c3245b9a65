// Builds without ISA-L inflate with zlib only.

#include "Inflate.h"

std::unique_ptr<TInflater> NewIsalInflater() { return nullptr; }
