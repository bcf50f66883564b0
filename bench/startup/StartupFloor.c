/* The floor for the start-up benchmark: the least a program can do for one
 * exchange. It reads the 32-byte form, the 4-byte length and the body, and
 * writes a fixed framed response. Linked static. */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

static const char kBody[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "\t<key>com.corvane.hsq.Tessaline.TrelSec.ErrorNumber</key>\n\t<integer>0</integer>\n"
    "</dict>\n</plist>\n";

static int ReadExactly(char *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t count = read(0, buffer + done, size - done);
        if (count <= 0) return -1;
        done += (size_t)count;
    }
    return 0;
}

int main(void) {
    static char buffer[65536];
    int32_t length;
    char response[sizeof(kBody) + 4];
    int32_t bodyLength = (int32_t)(sizeof(kBody) - 1);

    if (ReadExactly(buffer, 32) != 0 || ReadExactly((char *)&length, 4) != 0) return 4;
    if (length <= 0 || length > (int32_t)sizeof(buffer) ||
        ReadExactly(buffer, (size_t)length) != 0) {
        return 4;
    }
    memcpy(response, &bodyLength, 4);
    memcpy(response + 4, kBody, (size_t)bodyLength);
    if (write(1, response, (size_t)bodyLength + 4) != bodyLength + 4) return 4;
    return 0;
}
