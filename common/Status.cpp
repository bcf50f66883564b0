/*
 * Turns a status number into its name or a sentence for people. Both lookups try the table first
 * and ask the C library only about positive values without a row: 5361 gives "kToolErrBadRequest",
 * 32 gives "EPIPE".
 */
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
#define TESSALINE_STATUS(name, value, meaning) {name, #name, meaning},
#include "StatusList.h"
#undef TESSALINE_STATUS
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
    // NULL here too when the C library does not know the number.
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
