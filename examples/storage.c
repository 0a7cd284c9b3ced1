/* Write a text to the user storage area of the first token, read the area
 * back and check it, then do the same in the secure storage area (which the
 * token keeps enciphered).
 *
 * The user PIN comes from the environment variable R5_PIN; the text from
 * the first argument.
 *
 *   cc storage.c $(pkg-config --cflags --libs quibex-r5) -o storage
 *   R5_PIN=12345678 ./storage "hello, token"
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quibex_api.h>

static int failed(const char *what, uint32_t status) {
    fprintf(stderr, "%s failed: 0x%08X\n", what, (unsigned)status);
    return 1;
}

/* Writes text at offset 0 with write_fn and reads it back with read_fn. */
static int round_trip(void *token, const char *area, const char *text,
                      uint32_t (*write_fn)(void *, uint32_t, const unsigned char *, uint32_t),
                      uint32_t (*read_fn)(void *, uint32_t, unsigned char *, uint32_t *)) {
    uint32_t length = (uint32_t)strlen(text);
    uint32_t status = write_fn(token, 0, (const unsigned char *)text, length);
    if (status != QUIBEX_OK)
        return failed(area, status);

    /* Without a buffer, a read gives the size of the area from the offset. */
    uint32_t size = 0;
    status = read_fn(token, 0, NULL, &size);
    if (status != QUIBEX_OK)
        return failed(area, status);

    unsigned char *back = malloc(size);
    if (back == NULL)
        return 1;
    uint32_t got = size;
    status = read_fn(token, 0, back, &got);
    int same = status == QUIBEX_OK && got >= length && memcmp(back, text, length) == 0;
    free(back);
    if (status != QUIBEX_OK)
        return failed(area, status);
    printf("%s: %u bytes, wrote and read back %u: %s\n", area, (unsigned)size, (unsigned)length,
           same ? "same" : "DIFFERENT");
    return same ? 0 : 1;
}

int main(int argc, char **argv) {
    const char *text = argc > 1 ? argv[1] : "hello from storage.c";
    const char *pin = getenv("R5_PIN");
    if (pin == NULL) {
        fprintf(stderr, "set R5_PIN to the user PIN\n");
        return 2;
    }

    uint32_t count = 0;
    char uid[QUIBEX_UID_SIZE];
    uint32_t status = QuibexFindDevice(&count);
    if (status != QUIBEX_OK || count == 0) {
        fprintf(stderr, "no token attached\n");
        return 1;
    }
    status = QuibexGetUID(1, uid);
    if (status != QUIBEX_OK)
        return failed("QuibexGetUID", status);

    void *token = NULL;
    status = QuibexOpen(uid, pin, QUIBEX_PIN_USER, &token);
    if (status != QUIBEX_OK)
        return failed("QuibexOpen", status);
    int rc = round_trip(token, "user storage", text, QuibexWriteUserStorage, QuibexReadUserStorage);
    if (rc == 0)
        rc = round_trip(token, "secure storage", text, QuibexWriteSecureStorage, QuibexReadSecureStorage);
    QuibexClose(token);
    return rc;
}
