// Test program started through AuthorizationExecuteWithPrivileges (or run
// directly): reports on standard error what the kernel says it inherited, one
// "child:<field>=<value>" line for each of the /proc/self/status fields
// Groups, SigIgn and SigBlk (value trimmed; empty Groups: none).
#include <stdio.h>
#include <string.h>

int main() {
    const char *kFields[] = {"Groups", "SigIgn", "SigBlk"};
    char line[4096];
    FILE *status = fopen("/proc/self/status", "r");
    if (status == NULL) return 1;
    while (fgets(line, sizeof(line), status) != NULL) {
        char *colon = strchr(line, ':');
        if (colon == NULL) continue;
        *colon = '\0';
        for (const char *field : kFields) {
            if (strcmp(line, field) != 0) continue;
            char *value = colon + 1;
            value += strspn(value, " \t");
            size_t length = strlen(value);
            while (length > 0 && strchr(" \t\n", value[length - 1]) != NULL) value[--length] = '\0';
            fprintf(stderr, "child:%s=%s\n", field, value);
        }
    }
    fclose(status);
    return 0;
}
