// placeholder until the process part lands
#include "io/file_library.h"
bool register_process_natives(Heap*) { return true; }
