#include "EntryDecoder.h"

void TEntryDecoder::UnreduceEntry() { FlushOutput(); }
