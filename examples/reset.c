/* The password-reset exchange, both sides on one machine: the user's
 * program makes a request, the administrator's program (which holds the
 * token's main key and knows its administrator PIN) answers it with a new
 * user PIN, and the user's program applies the answer. Then the new PIN
 * opens the token.
 *
 * Environment: R5_MAIN_KEY (the first 24 bytes of the token's main key, in
 * hex), R5_ADMIN_PIN, R5_NEW_PIN.
 *
 *   cc reset.c $(pkg-config --cflags --libs quibex-r5) -o reset
 *   R5_MAIN_KEY=000102...17 R5_ADMIN_PIN=... R5_NEW_PIN=... ./reset
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quibex_api.h>

static int failed(const char *what, uint32_t status) {
    fprintf(stderr, "%s failed: 0x%08X\n", what, (unsigned)status);
    return 1;
}

static int from_hex(const char *hex, unsigned char *out, size_t size) {
    if (hex == NULL || strlen(hex) != 2 * size)
        return 0;
    for (size_t i = 0; i < size; ++i) {
        unsigned v;
        if (sscanf(hex + 2 * i, "%2x", &v) != 1)
            return 0;
        out[i] = (unsigned char)v;
    }
    return 1;
}

int main(void) {
    unsigned char main_key[QUIBEX_RESET_KEY_SIZE];
    const char *admin_pin = getenv("R5_ADMIN_PIN");
    const char *new_pin = getenv("R5_NEW_PIN");
    if (!from_hex(getenv("R5_MAIN_KEY"), main_key, sizeof main_key) || admin_pin == NULL || new_pin == NULL) {
        fprintf(stderr, "set R5_MAIN_KEY (48 hex digits), R5_ADMIN_PIN and R5_NEW_PIN\n");
        return 2;
    }

    uint32_t count = 0;
    char uid[QUIBEX_UID_SIZE];
    if (QuibexFindDevice(&count) != QUIBEX_OK || count == 0 || QuibexGetUID(1, uid) != QUIBEX_OK) {
        fprintf(stderr, "no token attached\n");
        return 1;
    }

    /* The user: no PIN is needed to ask for a reset. */
    void *token = NULL;
    uint32_t status = QuibexOpen(uid, NULL, QUIBEX_OPEN_WITHOUT_PIN, &token);
    if (status != QUIBEX_OK)
        return failed("QuibexOpen", status);
    unsigned char request[QUIBEX_RESET_REQUEST_SIZE];
    uint32_t request_length = sizeof request;
    status = QuibexGenResetPwdRequest(token, "forgot my PIN", request, &request_length);
    if (status != QUIBEX_OK) {
        QuibexClose(token);
        return failed("QuibexGenResetPwdRequest", status);
    }
    printf("request: %u bytes\n", (unsigned)request_length);

    /* The administrator: no token needed, only the main key. */
    char who[QUIBEX_RESET_TEXT_SIZE], when[QUIBEX_RESET_TEXT_SIZE], whose[QUIBEX_RESET_TEXT_SIZE];
    status = QuibexGetRequestInfo(main_key, request, request_length, who, when, whose);
    if (status != QUIBEX_OK) {
        QuibexClose(token);
        return failed("QuibexGetRequestInfo", status);
    }
    printf("request from token %s (\"%s\"), made %s\n", whose, who, when);
    unsigned char response[QUIBEX_RESET_RESPONSE_SIZE];
    uint32_t response_length = sizeof response;
    status = QuibexGenResetpwdResponse(main_key, request, request_length, admin_pin, new_pin, response,
                                       &response_length);
    memset(main_key, 0, sizeof main_key);
    if (status != QUIBEX_OK) {
        QuibexClose(token);
        return failed("QuibexGenResetpwdResponse", status);
    }
    printf("response: %u bytes\n", (unsigned)response_length);

    /* The user again: the token checks the response and sets the PIN. */
    status = QuibexResetPassword(token, response, response_length);
    QuibexClose(token);
    if (status != QUIBEX_OK)
        return failed("QuibexResetPassword", status);

    status = QuibexOpen(uid, new_pin, QUIBEX_PIN_USER, &token);
    if (status != QUIBEX_OK)
        return failed("QuibexOpen with the new PIN", status);
    QuibexClose(token);
    printf("the new user PIN opens %s\n", uid);
    return 0;
}
