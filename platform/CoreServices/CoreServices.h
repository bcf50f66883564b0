// Folder Manager and File Manager for Tessaline on Linux: the calls the
// system makes, written for this project.
//
// What this layer guarantees:
// - An FSRef holds an absolute path (zero-terminated, shorter than PATH_MAX).
//   References are made only for objects that exist (FSPathMakeRef,
//   FSMakeFSRefUnicode, FSFindFolder) or that the call has just created.
// - Names given to the layer are UTF-16 of 1 to 255 units (an HFSUniStr255);
//   they are converted to UTF-8. A name that is longer, empty, "." or "..",
//   holds '/' or NUL, or holds an unpaired surrogate gives bdNamErr.
// - Failures of the underlying system calls come back as File Manager codes:
//   ENOENT fnfErr, ENOTDIR dirNFErr, EEXIST dupFNErr, EACCES afpAccessDenied,
//   EPERM permErr, EROFS wPrErr, ENAMETOOLONG bdNamErr, ENOMEM memFullErr,
//   anything else ioErr. Nothing here throws or aborts, and only
//   CFURLCreateFromFSRef allocates (NULL when it cannot).
// - FSRefMakePath fails (paramErr) rather than truncate when the path and its
//   zero byte do not fit the caller's buffer.
// - UpTime is CLOCK_MONOTONIC in nanoseconds, strictly increasing from one
//   call to the next within a process.
//
// The folder table (FSFindFolder), kept in one place, CoreServices.cpp:
//
//   type    kUserDomain (*)          kLocalDomain               kSystemDomain
//   'asup'  ~/.local/share           /usr/local/lib             /usr/lib
//   'temp'  ~/.cache/tmp (0700)      -                          -
//   'fram'  ~/.local/lib/frameworks  /usr/local/lib/frameworks  /usr/lib/frameworks
//
//   'asup' is application support, 'temp' temporary items, 'fram' frameworks.
//   The machine's application support holds helper programs (the valid copy
//   of a helper tool), which depend on the architecture: /usr/lib, not
//   /usr/share.
//   (*) ~ is the home folder of the real user ID in the password database,
//   never $HOME: the set-user-ID side must not be steered by the environment.
//   kOnAppropriateDisk means kSystemDomain (there is one system volume).
//   kNetworkDomain has no folders, and neither has a cell marked "-": those
//   give fnfErr. The domain's root folder (home, /usr/local, /usr) must exist;
//   with kCreateFolder the missing folders below it are made (mode 0755, or
//   0700 where noted, exactly, whatever the umask); without it a missing
//   folder is fnfErr,
//   and something that is not a folder is dirNFErr.
//
// Ownership (FSGetCatalogInfo / FSSetCatalogInfo with kFSCatInfoPermissions):
//   the IDs and mode that stat reports; setting them is chown and chmod (only
//   the values that differ are set). A volume that keeps no owners, known by
//   its statfs f_type (the FAT family, exFAT, NTFS, FUSE, SMB/CIFS), reports
//   group kFSUnknownGroupID (99) for every item, and setting IDs on it changes
//   nothing and succeeds, as such a volume does on the platform.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "CoreFoundation.h"
#include "Status.h"

// ---- Types ---------------------------------------------------------------------
enum { kFSRefPathCapacity = 4096 };  // PATH_MAX on Linux

struct FSRef {
    char path[kFSRefPathCapacity];  // absolute, zero-terminated
};
typedef struct FSRef FSRef;

typedef SInt16 FSVolumeRefNum;
typedef unsigned long UniCharCount;
typedef UInt32 TextEncoding;
typedef UInt32 FSCatalogInfoBitmap;
typedef UInt64 AbsoluteTime;
typedef struct FSSpec FSSpec;  // never used by this layer: pass NULL

enum { kTextEncodingUnknown = 0xFFFF };

struct HFSUniStr255 {
    UInt16 length;
    UniChar unicode[255];
};
typedef struct HFSUniStr255 HFSUniStr255;

struct FSPermissionInfo {
    UInt32 userID;
    UInt32 groupID;
    UInt16 mode;  // the whole st_mode, file type included
};
typedef struct FSPermissionInfo FSPermissionInfo;

struct FSCatalogInfo {
    FSPermissionInfo permissions;  // valid with kFSCatInfoPermissions
};
typedef struct FSCatalogInfo FSCatalogInfo;

enum : FSCatalogInfoBitmap {
    kFSCatInfoNone = 0,
    kFSCatInfoPermissions = 0x00000400,
};

enum : UInt32 { kFSUnknownGroupID = 99 };

// ---- Domains and folder types ----------------------------------------------------
enum : FSVolumeRefNum {
    kOnAppropriateDisk = -32767,
    kSystemDomain = -32766,
    kLocalDomain = -32765,
    kNetworkDomain = -32764,
    kUserDomain = -32763,
};

enum : OSType {
    kApplicationSupportFolderType = 0x61737570,  // 'asup'
    kTemporaryFolderType = 0x74656d70,           // 'temp'
    kFrameworksFolderType = 0x6672616d,          // 'fram'
};

enum : Boolean {
    kDontCreateFolder = 0,
    kCreateFolder = 1,
};

// ---- Folder Manager ----------------------------------------------------------------
// The folder of folderType in a domain (the table above), made with
// kCreateFolder when missing.
OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder,
                   FSRef *foundRef);

// ---- File Manager ------------------------------------------------------------------
// A reference for an existing absolute path; *isDirectory (when given) says
// whether it is a folder.
OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory);
// A reference for an existing item named name inside parentRef.
OSErr FSMakeFSRefUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                         TextEncoding textEncodingHint, FSRef *newRef);
// Creates the folder (mode 0777 less the umask) or the empty file (mode 0666
// less the umask); dupFNErr when the name exists. whichInfo may be
// kFSCatInfoPermissions to set owner, group and mode afterwards (a folder is
// then made with no bit beyond that mode). newRef,
// newDirID may be NULL; newSpec must be NULL.
OSErr FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                               FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo,
                               FSRef *newRef, FSSpec *newSpec, UInt32 *newDirID);
OSErr FSCreateFileUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                          FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo,
                          FSRef *newRef, FSSpec *newSpec);
// Reads (Get) or sets (Set: chown/chmod) the item's owner, group and mode.
// whichInfo: kFSCatInfoNone or kFSCatInfoPermissions (anything else paramErr).
// parentRef may be NULL; outName and fsSpec must be NULL (names are not kept).
OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo,
                       HFSUniStr255 *outName, FSSpec *fsSpec, FSRef *parentRef);
OSErr FSSetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo,
                       const FSCatalogInfo *catalogInfo);
// Removes a file (unlink) or an empty folder (rmdir).
OSErr FSDeleteObject(const FSRef *ref);
// The reference's path, zero-terminated, into path (paramErr when it does
// not fit).
OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize);

// A file URL for the item (a directory URL for a folder); NULL when the item
// is gone or memory runs short.
CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef *fsRef);

// ---- Time --------------------------------------------------------------------------
// Monotonic nanoseconds, strictly increasing within a process.
AbsoluteTime UpTime(void);
