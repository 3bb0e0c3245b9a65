#include "EntryDecoder.h"

void TEntryDecoder::ExplodeEntry() { FlushOutput(); }
