/* List the attached R5 tokens, open the first one and show what it is.
 *
 * The user PIN comes from the environment variable R5_PIN; without it the
 * token is opened without a PIN, which is enough for this program.
 *
 *   cc list_open.c $(pkg-config --cflags --libs quibex-r5) -o list_open
 *   R5_PIN=12345678 ./list_open
 */
#include <stdio.h>
#include <stdlib.h>

#include <quibex_api.h>

/* The meaning of a status, from the table in the header. */
static const char *meaning(uint32_t status) {
#define MEANING_ROW(code, text)                                                                              \
    if (status == code)                                                                                      \
        return text;
    QUIBEX_STATUS_LIST(MEANING_ROW)
#undef MEANING_ROW
    return "unknown status";
}

static int failed(const char *what, uint32_t status) {
    fprintf(stderr, "%s: %s (0x%08X)\n", what, meaning(status), (unsigned)status);
    return 1;
}

int main(void) {
    uint32_t count = 0;
    uint32_t status = QuibexFindDevice(&count);
    if (status != QUIBEX_OK)
        return failed("QuibexFindDevice", status);
    printf("%u token(s) attached\n", (unsigned)count);
    if (count == 0)
        return 1;

    char uid[QUIBEX_UID_SIZE];
    for (uint32_t i = 1; i <= count; ++i) {
        status = QuibexGetUID((int32_t)i, uid);
        if (status != QUIBEX_OK)
            return failed("QuibexGetUID", status);
        printf("token %u: %s\n", (unsigned)i, uid);
    }

    status = QuibexGetUID(1, uid);
    if (status != QUIBEX_OK)
        return failed("QuibexGetUID", status);
    const char *pin = getenv("R5_PIN");
    void *token = NULL;
    status = QuibexOpen(uid, pin, pin != NULL ? QUIBEX_PIN_USER : QUIBEX_OPEN_WITHOUT_PIN, &token);
    if (status != QUIBEX_OK)
        return failed("QuibexOpen", status);

    uint32_t kind = 0;
    char firmware[QUIBEX_FIRMWARE_VERSION_SIZE];
    uint32_t tries = 0;
    status = QuibexGetDeviceInfo(token, &kind, firmware);
    if (status == QUIBEX_OK)
        status = QuibexPwdRetryCount(token, QUIBEX_PIN_USER, &tries);
    QuibexClose(token);
    if (status != QUIBEX_OK)
        return failed("reading the token", status);
    printf("opened %s: %s token, firmware %s, %u user PIN tries left\n", uid,
           kind == QUIBEX_DEVICE_HID ? "HID" : "disk", firmware, (unsigned)tries);
    return 0;
}
