// Builds without 7-Zip's PPMd files (scripts/ppmd-source was not run, or had
// no network): PPMd entries are reported as not supported.

#include "Methods.h"

extern const TDecodeFn PpmdDecoder = nullptr;
