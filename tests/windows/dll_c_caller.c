/*
 * A C program linked against Quibex_R5.dll's import library, as a 32-bit
 * Windows caller builds one: only the public header and Quibex_R5.dll.a.
 * Run with R5_TEST_INPROC_TOKEN=1, it lists the in-process token, opens it
 * with the user PIN, writes and reads back user storage and closes it.
 * Exit status 0 when every result is right; each wrong one is printed.
 */
#include <stdio.h>
#include <string.h>

#include "quibex_api.h"

static int failures = 0;

static void expect(int ok, const char *what, unsigned long got) {
    if (!ok) {
        printf("FAIL: %s (got 0x%lx)\n", what, got);
        ++failures;
    }
}

int main(void) {
    char version[QUIBEX_VERSION_SIZE] = {0};
    uint32_t st = QuibexGetVersion(version);
    expect(st == QUIBEX_OK && strcmp(version, "1.0.0.0") == 0, "QuibexGetVersion", st);

    uint32_t count = 0;
    st = QuibexFindDevice(&count);
    expect(st == QUIBEX_OK && count == 1, "QuibexFindDevice lists one token", count);
    char uid[QUIBEX_UID_SIZE] = {0};
    st = QuibexGetUID(1, uid);
    expect(st == QUIBEX_OK && strcmp(uid, "R5VT0001") == 0, "QuibexGetUID", st);

    void *handle = NULL;
    st = QuibexOpen(uid, "12345678", QUIBEX_PIN_USER, &handle);
    expect(st == QUIBEX_OK && handle != NULL, "QuibexOpen", st);
    if (handle == NULL)
        return 1;

    unsigned char data[40], back[40];
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = (unsigned char)(0xA0 ^ i);
    st = QuibexWriteUserStorage(handle, 7, data, sizeof data);
    expect(st == QUIBEX_OK, "QuibexWriteUserStorage", st);
    uint32_t length = sizeof back;
    memset(back, 0, sizeof back);
    st = QuibexReadUserStorage(handle, 7, back, &length);
    expect(st == QUIBEX_OK && length == sizeof back && memcmp(back, data, sizeof data) == 0,
           "QuibexReadUserStorage gives back what was written", st);
    st = QuibexClose(handle);
    expect(st == QUIBEX_OK, "QuibexClose", st);

    if (failures == 0)
        printf("the C caller's calls all gave the right results\n");
    return failures == 0 ? 0 : 1;
}
