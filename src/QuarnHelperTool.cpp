#include "QuarnHelperTool.h"

#include "TrelAssert.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"

// ==== The daemon command ==========================================================================



// ==== Tool entry ==================================================================================

int main() { return 0; }
