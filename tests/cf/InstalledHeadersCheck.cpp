// Compiled on its own, with nothing but the folders of the installed headers
// on the include path and none of the build's options: what a program built
// against the developer kit sees. Compiling is the test.
#include "CoreFoundation.h"
#include "CoreServices.h"

// TRUE and FALSE would clash with any program's own (GLib's among them).
#if defined(TRUE) || defined(FALSE)
#error "an installed header defines TRUE or FALSE"
#endif

// A variable of each test seam's name can be declared only when no
// installed header declares the function.
int FSSetFolderTableRootForTesting;
int FSSetOwnerlessVolumeTypeForTesting;

int main() {
    return FSSetFolderTableRootForTesting + FSSetOwnerlessVolumeTypeForTesting;
}
