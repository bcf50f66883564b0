// Folder Manager and File Manager over Linux paths. The rules are listed in
// CoreServices.h; the folder table below is the only place that says where a
// domain's folder of a type lies.
//
// One way to fail, in every function: nothing here holds a resource from one
// step to the next (the one descriptor, in FSCreateFileUnicode, is closed at
// once), so each function returns at its first failure; a failed system call
// becomes FileManagerError(SysErrno()).
#include "CoreServices.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "CoreServicesTesting.h"
#include "SystemCalls.h"
#include "Unicode.h"

namespace {

// ---- The folder table -------------------------------------------------------------

struct FolderRow {
    FSVolumeRefNum domain;
    OSType folderType;
    const char *relativePath;  // below the domain's root folder
    mode_t mode;               // for folders made with kCreateFolder
};

const FolderRow kFolderTable[] = {
    {kUserDomain, kApplicationSupportFolderType, ".local/share", 0755},
    {kUserDomain, kTemporaryFolderType, ".cache/tmp", 0700},
    {kUserDomain, kFrameworksFolderType, ".local/lib/frameworks", 0755},
    {kLocalDomain, kApplicationSupportFolderType, "lib", 0755},
    {kLocalDomain, kFrameworksFolderType, "lib/frameworks", 0755},
    {kSystemDomain, kApplicationSupportFolderType, "lib", 0755},
    {kSystemDomain, kFrameworksFolderType, "lib/frameworks", 0755},
};

// Where every absolute path of the table is looked for ("" is the real root).
char gTableRoot[kFSRefPathCapacity] = "";

// ---- Volumes that keep no owners ----------------------------------------------------

// f_type values of statfs. Not every one has a macro in every kernel's headers.
const long kOwnerlessVolumeTypes[] = {
    MSDOS_SUPER_MAGIC,  // FAT12/16/32, vfat
    0x2011BAB0,         // exFAT
    0x5346544E,         // NTFS (ntfs)
    0x7366746E,         // NTFS (ntfs3)
    0x65735546,         // FUSE and fuseblk (ntfs-3g and other user-space volumes)
    0xFF534D42,         // CIFS
    0xFE534D42,         // SMB2
    SMB_SUPER_MAGIC,    // SMB
};

long gExtraOwnerlessVolumeType = 0;

bool VolumeKeepsNoOwners(const char *path) {
    struct statfs sfs;
    if (statfs(path, &sfs) != 0) return false;  // the caller's stat decides what failed
    long type = (long)sfs.f_type;
    if (gExtraOwnerlessVolumeType != 0 && type == gExtraOwnerlessVolumeType) return true;
    for (long ownerless : kOwnerlessVolumeTypes) {
        if (type == ownerless) return true;
    }
    return false;
}

// ---- Helpers ---------------------------------------------------------------------------

// The File Manager's code for the Status of a failed system call (as
// SysErrno or SysClose give it): the table in CoreServices.h.
OSErr FileManagerError(OSStatus callStatus) {
    switch (callStatus) {
        case ENOENT:
            return fnfErr;
        case ENOTDIR:
            return dirNFErr;
        case EEXIST:
            return dupFNErr;
        case EACCES:
            return afpAccessDenied;
        case EPERM:
            return permErr;
        case EROFS:
            return wPrErr;
        case ENAMETOOLONG:
            return bdNamErr;
        case ENOMEM:
            return memFullErr;
        default:
            return ioErr;
    }
}

// A reference is usable when its path is absolute and terminated inside it.
bool RefIsValid(const FSRef *ref) {
    return ref != NULL && ref->path[0] == '/' && memchr(ref->path, 0, sizeof(ref->path)) != NULL;
}

// Appends "/" and a component to dst (holding an absolute path); false when
// the result would not fit.
bool AppendComponent(char *dst, size_t dstSize, const char *component) {
    size_t used = strlen(dst);
    size_t add = strlen(component);
    bool needSlash = (used == 0 || dst[used - 1] != '/');
    if (used + (needSlash ? 1 : 0) + add + 1 > dstSize) return false;
    if (needSlash) dst[used++] = '/';
    memcpy(dst + used, component, add + 1);
    return true;
}

// Names are HFSUniStr255s: at most 255 UTF-16 units, each of which becomes
// at most 3 bytes of UTF-8 (a surrogate pair, two units, becomes 4).
const UniCharCount kMaxNameUnits = sizeof(((HFSUniStr255 *)NULL)->unicode) / sizeof(UniChar);
const size_t kMaxUTF8BytesPerUnit = 3;
const size_t kMaxComponentBytes = kMaxNameUnits * kMaxUTF8BytesPerUnit;

// The character at name[*i] (a surrogate pair taken whole, *i moved past
// it); false for an unpaired surrogate.
bool TakeNameCharacter(const UniChar *name, UniCharCount nameLength, UniCharCount *i,
                       uint32_t *character) {
    uint32_t c = name[*i];
    *i += 1;
    if (UnicodeIsLowSurrogate(c)) return false;
    if (UnicodeIsHighSurrogate(c)) {
        if (*i >= nameLength || !UnicodeIsLowSurrogate(name[*i])) return false;
        c = UnicodeCombineSurrogates(c, name[*i]);
        *i += 1;
    }
    *character = c;
    return true;
}

// UTF-16 name (1..255 units) to a UTF-8 path component; bdNamErr for a name
// that cannot name one item in a folder.
OSErr NameToComponent(UniCharCount nameLength, const UniChar *name, char *out, size_t outSize) {
    if (name == NULL || nameLength == 0 || nameLength > kMaxNameUnits) return bdNamErr;
    size_t used = 0;
    for (UniCharCount i = 0; i < nameLength;) {
        uint32_t c = 0;
        if (!TakeNameCharacter(name, nameLength, &i, &c)) return bdNamErr;
        if (c == 0 || c == '/') return bdNamErr;
        UInt8 bytes[kUnicodeMaxUTF8Bytes];
        size_t count = UnicodeEncodeUTF8(c, bytes);
        if (used + count + 1 > outSize) return bdNamErr;
        memcpy(out + used, bytes, count);
        used += count;
    }
    out[used] = 0;
    if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0) return bdNamErr;
    return noErr;
}

// The path of name inside parentRef, into child.
OSErr MakeChildPath(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                    FSRef *child) {
    char component[kMaxComponentBytes + 1];
    if (!RefIsValid(parentRef)) return paramErr;
    OSErr err = NameToComponent(nameLength, name, component, sizeof(component));
    if (err != noErr) return err;
    memcpy(child->path, parentRef->path, strlen(parentRef->path) + 1);
    if (!AppendComponent(child->path, sizeof(child->path), component)) return bdNamErr;
    return noErr;
}

// The domain's root folder (without the test root).
OSErr DomainRoot(FSVolumeRefNum domain, char *out, size_t outSize) {
    const char *root = NULL;
    switch (domain) {
        case kUserDomain: {
            // The real user's home from the password database: the
            // environment of a set-user-ID process belongs to its caller.
            struct passwd *pw = getpwuid(getuid());
            if (pw == NULL || pw->pw_dir == NULL || pw->pw_dir[0] != '/') return fnfErr;
            root = pw->pw_dir;
            break;
        }
        case kLocalDomain:
            root = "/usr/local";
            break;
        case kSystemDomain:
            root = "/usr";
            break;
        default:
            return fnfErr;
    }
    if (strlen(root) + 1 > outSize) return bdNamErr;
    memcpy(out, root, strlen(root) + 1);
    return noErr;
}

// Fills a catalog record from stat, with the ownerless volume's group.
OSErr GetPermissions(const char *path, FSPermissionInfo *info) {
    struct stat sb;
    if (lstat(path, &sb) != 0) return FileManagerError(SysErrno());
    info->userID = (UInt32)sb.st_uid;
    info->groupID = VolumeKeepsNoOwners(path) ? kFSUnknownGroupID : (UInt32)sb.st_gid;
    info->mode = (UInt16)sb.st_mode;
    return noErr;
}

// What chmod sets: the access bits, set-user-ID, set-group-ID and sticky.
const mode_t kPermissionBits = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

OSErr SetPermissions(const char *path, const FSPermissionInfo *info) {
    struct stat sb;
    if (lstat(path, &sb) != 0) return FileManagerError(SysErrno());
    if (!VolumeKeepsNoOwners(path) && (sb.st_uid != info->userID || sb.st_gid != info->groupID)) {
        if (lchown(path, info->userID, info->groupID) != 0) return FileManagerError(SysErrno());
    }
    if (!S_ISLNK(sb.st_mode) && (sb.st_mode & kPermissionBits) != (info->mode & kPermissionBits)) {
        if (chmod(path, info->mode & kPermissionBits) != 0) return FileManagerError(SysErrno());
    }
    return noErr;
}

// What both create calls check before touching anything (no FSSpec;
// catalog information only the permissions), then the child's path.
OSErr PrepareCreate(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                    FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo,
                    const FSSpec *newSpec, FSRef *child) {
    if (newSpec != NULL) return paramErr;
    if (whichInfo != kFSCatInfoNone &&
        (whichInfo != kFSCatInfoPermissions || catalogInfo == NULL)) {
        return paramErr;
    }
    return MakeChildPath(parentRef, nameLength, name, child);
}

}  // namespace

// ---- Folder Manager ---------------------------------------------------------------------

OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder,
                   FSRef *foundRef) {
    if (foundRef == NULL) return paramErr;
    FSVolumeRefNum domain =
        (vRefNum == kOnAppropriateDisk) ? (FSVolumeRefNum)kSystemDomain : vRefNum;
    const FolderRow *row = NULL;
    for (const FolderRow &candidate : kFolderTable) {
        if (candidate.domain == domain && candidate.folderType == folderType) {
            row = &candidate;
            break;
        }
    }
    if (row == NULL) return fnfErr;

    char domainRoot[kFSRefPathCapacity];
    OSErr err = DomainRoot(domain, domainRoot, sizeof(domainRoot));
    if (err != noErr) return err;

    FSRef found;
    size_t rootLength = strlen(gTableRoot);
    if (rootLength + strlen(domainRoot) + 1 > sizeof(found.path)) return bdNamErr;
    memcpy(found.path, gTableRoot, rootLength);
    memcpy(found.path + rootLength, domainRoot, strlen(domainRoot) + 1);

    struct stat sb;
    if (stat(found.path, &sb) != 0) return FileManagerError(SysErrno());
    if (!S_ISDIR(sb.st_mode)) return dirNFErr;

    // Walk the row's components, making the missing ones when asked.
    char components[kFSRefPathCapacity];
    if (strlen(row->relativePath) + 1 > sizeof(components)) return bdNamErr;
    memcpy(components, row->relativePath, strlen(row->relativePath) + 1);
    char *cursor = components;
    while (*cursor != 0) {
        char *slash = strchr(cursor, '/');
        if (slash != NULL) *slash = 0;
        if (!AppendComponent(found.path, sizeof(found.path), cursor)) return bdNamErr;
        if (stat(found.path, &sb) != 0) {
            OSStatus statErr = SysErrno();
            if (statErr != ENOENT || !createFolder) return FileManagerError(statErr);
            // Made with at most the row's bits, then given exactly those
            // whatever the umask: a folder above a program that may run as
            // root must never be writable by group or others.
            if (mkdir(found.path, row->mode) != 0) {
                OSStatus mkdirErr = SysErrno();
                if (mkdirErr != EEXIST)
                    return FileManagerError(mkdirErr);  // EEXIST: made meanwhile
            } else if (chmod(found.path, row->mode) != 0) {
                return FileManagerError(SysErrno());
            }
            if (stat(found.path, &sb) != 0) return FileManagerError(SysErrno());
        }
        if (!S_ISDIR(sb.st_mode)) return dirNFErr;
        cursor = (slash != NULL) ? slash + 1 : cursor + strlen(cursor);
    }
    *foundRef = found;
    return noErr;
}

// ---- File Manager -----------------------------------------------------------------------

OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory) {
    if (path == NULL || ref == NULL || path[0] != '/') return paramErr;
    size_t length = strlen((const char *)path);
    if (length + 1 > sizeof(ref->path)) return bdNamErr;
    struct stat sb;
    if (stat((const char *)path, &sb) != 0) return FileManagerError(SysErrno());
    memcpy(ref->path, path, length + 1);
    if (isDirectory != NULL) *isDirectory = S_ISDIR(sb.st_mode);
    return noErr;
}

OSErr FSMakeFSRefUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                         TextEncoding textEncodingHint, FSRef *newRef) {
    (void)textEncodingHint;  // names are always UTF-16
    if (newRef == NULL) return paramErr;
    FSRef child;
    OSErr err = MakeChildPath(parentRef, nameLength, name, &child);
    if (err != noErr) return err;
    struct stat sb;
    if (lstat(child.path, &sb) != 0) return FileManagerError(SysErrno());
    *newRef = child;
    return noErr;
}

OSErr FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                               FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo,
                               FSRef *newRef, FSSpec *newSpec, UInt32 *newDirID) {
    FSRef child;
    OSErr err = PrepareCreate(parentRef, nameLength, name, whichInfo, catalogInfo, newSpec, &child);
    if (err != noErr) return err;
    // With permissions given, never wider than them, even for a moment.
    mode_t mode =
        whichInfo == kFSCatInfoPermissions ? (catalogInfo->permissions.mode & 0777) : 0777;
    if (mkdir(child.path, mode) != 0) return FileManagerError(SysErrno());
    if (whichInfo == kFSCatInfoPermissions) {
        err = SetPermissions(child.path, &catalogInfo->permissions);
        if (err != noErr) return err;
    }
    if (newDirID != NULL) {
        struct stat sb;
        if (stat(child.path, &sb) != 0) return FileManagerError(SysErrno());
        *newDirID = (UInt32)sb.st_ino;
    }
    if (newRef != NULL) *newRef = child;
    return noErr;
}

OSErr FSCreateFileUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                          FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo,
                          FSRef *newRef, FSSpec *newSpec) {
    FSRef child;
    OSErr err = PrepareCreate(parentRef, nameLength, name, whichInfo, catalogInfo, newSpec, &child);
    if (err != noErr) return err;
    // O_EXCL: an existing name (a dangling symbolic link included) is dupFNErr.
    int fd = open(child.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return FileManagerError(SysErrno());
    OSStatus closeErr = SysClose(fd);
    if (closeErr != noErr) return FileManagerError(closeErr);
    if (whichInfo == kFSCatInfoPermissions) {
        err = SetPermissions(child.path, &catalogInfo->permissions);
        if (err != noErr) return err;
    }
    if (newRef != NULL) *newRef = child;
    return noErr;
}

OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo,
                       HFSUniStr255 *outName, FSSpec *fsSpec, FSRef *parentRef) {
    if (!RefIsValid(ref) || outName != NULL || fsSpec != NULL) return paramErr;
    if (whichInfo != kFSCatInfoNone &&
        (whichInfo != kFSCatInfoPermissions || catalogInfo == NULL)) {
        return paramErr;
    }
    FSCatalogInfo info;
    memset(&info, 0, sizeof(info));
    OSErr err = GetPermissions(ref->path, &info.permissions);
    if (err != noErr) return err;

    const char *lastSlash = strrchr(ref->path, '/');
    if (parentRef != NULL) {
        size_t parentLength = (lastSlash == ref->path) ? 1 : (size_t)(lastSlash - ref->path);
        memcpy(parentRef->path, ref->path, parentLength);
        parentRef->path[parentLength] = 0;
    }
    if (whichInfo == kFSCatInfoPermissions) *catalogInfo = info;
    return noErr;
}

OSErr FSSetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo,
                       const FSCatalogInfo *catalogInfo) {
    if (!RefIsValid(ref)) return paramErr;
    if (whichInfo == kFSCatInfoNone) return noErr;
    if (whichInfo != kFSCatInfoPermissions || catalogInfo == NULL) return paramErr;
    return SetPermissions(ref->path, &catalogInfo->permissions);
}

OSErr FSDeleteObject(const FSRef *ref) {
    if (!RefIsValid(ref)) return paramErr;
    struct stat sb;
    if (lstat(ref->path, &sb) != 0) return FileManagerError(SysErrno());
    int result = S_ISDIR(sb.st_mode) ? rmdir(ref->path) : unlink(ref->path);
    if (result != 0) return FileManagerError(SysErrno());
    return noErr;
}

OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize) {
    if (!RefIsValid(ref) || path == NULL) return paramErr;
    size_t length = strlen(ref->path);
    if (length + 1 > maxPathSize) return paramErr;  // never a truncated path
    memcpy(path, ref->path, length + 1);
    return noErr;
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef *fsRef) {
    if (!RefIsValid(fsRef)) return NULL;
    struct stat sb;
    if (stat(fsRef->path, &sb) != 0) return NULL;
    return CFURLCreateFromFileSystemRepresentation(
        allocator, (const UInt8 *)fsRef->path, (CFIndex)strlen(fsRef->path), S_ISDIR(sb.st_mode));
}

// ---- Test seams -----------------------------------------------------------------------------

OSStatus FSSetFolderTableRootForTesting(const char *root) {
    if (root == NULL) {
        gTableRoot[0] = 0;
        return noErr;
    }
    size_t length = strlen(root);
    while (length > 0 && root[length - 1] == '/') length--;  // "/" is the real root
    if (length + 1 > sizeof(gTableRoot)) return bdNamErr;
    if (length > 0 && root[0] != '/') return paramErr;
    memcpy(gTableRoot, root, length);
    gTableRoot[length] = 0;
    return noErr;
}

void FSSetOwnerlessVolumeTypeForTesting(long fsType) {
    gExtraOwnerlessVolumeType = fsType;
}
