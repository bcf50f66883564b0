#include "Status.h"

#include <string.h>

namespace {

struct StatusRow {
    OSStatus status;
    const char *name;
    const char *meaning;
};

// Errno values are named by the C library; this table holds the rest.
const StatusRow kStatusTable[] = {
    {noErr, "noErr", "success"},
    {nsvErr, "nsvErr", "no such volume"},
    {ioErr, "ioErr", "an input or output error occurred"},
    {bdNamErr, "bdNamErr", "the name is not valid"},
    {fnfErr, "fnfErr", "the file or folder was not found"},
    {wPrErr, "wPrErr", "the volume is write-protected"},
    {fLckdErr, "fLckdErr", "the file is locked"},
    {dupFNErr, "dupFNErr", "a file with that name already exists"},
    {paramErr, "paramErr", "a parameter was not valid (the request was malformed)"},
    {permErr, "permErr", "permission was refused by the file system"},
    {wrPermErr, "wrPermErr", "write permission was refused"},
    {memFullErr, "memFullErr", "out of memory, or a message larger than allowed"},
    {dirNFErr, "dirNFErr", "the folder was not found"},
    {afpAccessDenied, "afpAccessDenied", "access to the file was denied"},
    {coreFoundationUnknownErr, "coreFoundationUnknownErr",
     "a property-list object could not be created or read"},
    {errAuthorizationInvalidSet, "errAuthorizationInvalidSet", "the set of rights was not valid"},
    {errAuthorizationInvalidRef, "errAuthorizationInvalidRef",
     "the authorization was not valid for this user or process"},
    {errAuthorizationInvalidTag, "errAuthorizationInvalidTag",
     "the authorization tag was not valid"},
    {errAuthorizationInvalidPointer, "errAuthorizationInvalidPointer",
     "a pointer given to the authorization service was not valid"},
    {errAuthorizationDenied, "errAuthorizationDenied", "the right was denied"},
    {errAuthorizationCanceled, "errAuthorizationCanceled", "the authentication was cancelled"},
    {errAuthorizationInteractionNotAllowed, "errAuthorizationInteractionNotAllowed",
     "the user would have to be asked, but no terminal or interaction was allowed"},
    {errAuthorizationInternal, "errAuthorizationInternal",
     "the authorization service failed internally"},
    {errAuthorizationExternalizeNotAllowed, "errAuthorizationExternalizeNotAllowed",
     "the authorization cannot be passed to another process"},
    {errAuthorizationInternalizeNotAllowed, "errAuthorizationInternalizeNotAllowed",
     "the authorization cannot be taken from another process"},
    {errAuthorizationInvalidFlags, "errAuthorizationInvalidFlags",
     "the flags given to the authorization service were not valid"},
    {errAuthorizationToolExecuteFailure, "errAuthorizationToolExecuteFailure",
     "the privileged program could not be started"},
    {errAuthorizationToolEnvironmentError, "errAuthorizationToolEnvironmentError",
     "the privileged program's environment could not be set up"},
    {errAuthorizationBadAddress, "errAuthorizationBadAddress", "an address given was not valid"},
    {kToolErrBadRequest, "kToolErrBadRequest", "the helper tool refused the request (exit code 1)"},
    {kToolErrDenied, "kToolErrDenied", "the helper tool was denied (exit code 2)"},
    {kToolErrCanceled, "kToolErrCanceled", "the helper tool was cancelled (exit code 3)"},
    {kToolErrFailed, "kToolErrFailed",
     "the helper tool failed, could not be started, or was killed (exit code 4)"},
    {kToolErrUnsuitableFolder, "kToolErrUnsuitableFolder",
     "the install folder's volume ignores ownership or set-user-ID"},
    {kCFQErrKeyNotFound, "kCFQErrKeyNotFound", "a key along the path is absent"},
    {kCFQErrBadData, "kCFQErrBadData",
     "a value had the wrong kind, or a string did not convert whole"},
};

const StatusRow *FindRow(OSStatus status) {
    for (const StatusRow &row : kStatusTable) {
        if (row.status == status) return &row;
    }
    return nullptr;
}

}  // namespace

const char *StatusName(OSStatus status) {
    const StatusRow *row = FindRow(status);
    if (row != nullptr) return row->name;
    if (status > 0) return strerrorname_np(status);
    return nullptr;
}

const char *StatusMeaning(OSStatus status) {
    const StatusRow *row = FindRow(status);
    if (row != nullptr) return row->meaning;
    if (status > 0) {
        const char *description = strerrordesc_np(status);
        if (description != nullptr) return description;
    }
    return "an unnamed status";
}
