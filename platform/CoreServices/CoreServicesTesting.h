// Test seams of the folder and file manager layer. Not installed: only test
// programs built in this tree include it; the set-user-ID tool never calls
// these, and nothing in the layer reads the environment.
//
// - FSSetFolderTableRootForTesting(root): every folder of the table is looked
//   for under root (root + "/home/u/.local/share", root + "/usr/local/share",
//   ...). The table and its code stay the same. NULL restores "/".
// - FSSetOwnerlessVolumeTypeForTesting(fsType): one more statfs f_type that
//   the layer counts as keeping no owners (0 removes it).
// - UpTime lives alone in UpTime.cpp, so that a test program may define its
//   own UpTime and the linker then leaves the library's out.
#pragma once

#include "CoreServices.h"

// Folder table under root (NULL: "/"); one more owner-less statfs type.
OSStatus FSSetFolderTableRootForTesting(const char *root);
void FSSetOwnerlessVolumeTypeForTesting(long fsType);
