#include "TrelUNIX.h"

#include "TrelAssert.h"

// ==== Errno conversion, exact I/O, descriptor copy and passing =================================



// ==== SIGPIPE and the executable's path =========================================================



// ==== File copy ==================================================================================

