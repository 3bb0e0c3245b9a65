#include "EntryDecoder.h"

void TEntryDecoder::UnshrinkEntry() { FlushOutput(); }
