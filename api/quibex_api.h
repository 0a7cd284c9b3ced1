/*
 * libQuibex_R5: list, open and use R5 tokens.
 *
 * Every function returns a status (0 on success) except QuibexGetLastError,
 * which returns the status stored by the last call that stores one.
 * In/out lengths carry the capacity of the output buffer in and the produced
 * or needed length out.
 *
 * Build with `pkg-config --cflags --libs quibex-r5`, or in CMake with
 * find_package(Quibex_R5) and the target Quibex_R5::Quibex_R5. Every function
 * is described in libQuibex_R5(3).
 *
 * Other programs. Each function that uses a token holds the machine-wide
 * token lock from its first command to its last, so the commands of other
 * programs never fall between them. When that lock cannot be made or taken,
 * the function returns QUIBEX_ERR_FAIL (0x0A000001) and sends nothing: no
 * command ever reaches the token without the lock. QuibexClose ends the application's
 * session on the token for every program: PIN verifications made by other
 * programs end with it.
 *
 * Faults. When a reply is lost, late or damaged on its way from the token,
 * or the token is unplugged or restarted, a call returns either 0 with a
 * correct result or a failure with no output written. A command is sent
 * again only when running it twice changes nothing (reads, settings, file
 * writes of the same bytes); a cipher or digest step, a key import and a
 * PIN proof or change are never sent again once their reply was lost.
 *
 * QUIBEX_ERR_UNKNOWN (0x0A000002), the outcome is unknown: a command was
 * sent and its reply was lost, so the token may or may not have carried it
 * out; nothing is returned. (The token itself also answers some conditions
 * with this code.)
 *   - QuibexEncrypt, QuibexDecrypt, QuibexSHA1WithSeed and
 *     QuibexGenResetPwdRequest leave nothing open on the token (the key is
 *     destroyed; a digest left in progress is started afresh by the next
 *     call): call again.
 *   - The storage writes, QuibexSetUserInfo, QuibexSetSeedKey and
 *     QuibexSetMainKey: the bytes of the written range hold the old bytes,
 *     the new ones or a mix; bytes outside the range are untouched. Write
 *     again. (This holds for any failure of a write except those it gives
 *     before sending anything: 0x0A000005, 0x0A000006, 0x0A000020,
 *     0x0A000101.)
 *   - QuibexChangePwd, QuibexUnlockPwd and QuibexResetPassword: see below.
 *
 * QUIBEX_ERR_DEVICE_REMOVED (0x0A000023): the token was removed (unplugged, or
 * restarted, which ends its sessions and its PIN verifications). The handle
 * answers 0x0A000023 on every call until QuibexOpen opens its uid again
 * (after QuibexFindDevice, once the token is back); the token keeps its
 * entry while it is listed. A write cut short this way leaves its range as
 * said above.
 *
 * PIN changes whose reply was lost (QuibexChangePwd, QuibexUnlockPwd,
 * QuibexResetPassword). The library reads the token's PIN information before
 * and after the change (never a verification, which could cost a try) and
 * returns:
 *   0           the new PIN holds: its tries came back, or its default-PIN
 *               flag went;
 *   0x0A000024, the token refused the change (a try of the PIN that proves
 *   0x0A000025  it is gone; the tries left are reported as for a wrong PIN):
 *               the old PIN holds;
 *   0x0A000001  the change did not take effect (a success would have shown
 *               and nothing moved): the old PIN holds;
 *   0x0A000002  the token cannot tell: the PIN is the old or the new one.
 *               Find out with QuibexOpen and the new PIN: a wrong guess
 *               costs one try, and the right PIN gives it back.
 * QuibexOpen: a PIN proof whose reply was lost is never sent again. When
 * the token's PIN information shows that no try was lost, the PIN is proved
 * once more with a fresh challenge, so the right PIN never costs a try and
 * a wrong one at most one; otherwise 0x0A000024 or 0x0A000025 is returned.
 *
 * Key imports whose reply was lost may leave a key on the token under an ID
 * the library never learnt. When no PIN was verified through the handle,
 * the library frees it at once by closing and opening the application on
 * the token (this ends nothing the handle holds, but, as QuibexClose does,
 * it ends PIN verifications other programs made); otherwise it stays until
 * QuibexClose, which closes the application on the token. Should such keys
 * fill the token's key store, the calls that need a key answer 0x0A000030:
 * QuibexClose and QuibexOpen again free them.
 *
 * QuibexFindDevice gives a token that does not answer one try (at most 2 s)
 * and leaves it out of the list; the other tokens are listed.
 */
#ifndef QUIBEX_API_H
#define QUIBEX_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * QUIBEX_CALL, the calling convention of every function: __stdcall in the
 * 32-bit Windows build, as 32-bit Windows callers of a DLL like this one
 * expect (Quibex_R5.dll exports the 31 names undecorated, "QuibexOpen"
 * rather than "_QuibexOpen@20", so GetProcAddress finds them by their plain
 * names; the function-pointer types a caller declares must say __stdcall
 * too). Empty elsewhere: the platform's C convention.
 *
 * QUIBEX_EXPORT: what makes a function exported. On Windows the DLL's
 * module-definition file (api/Quibex_R5.def) lists the exports instead.
 */
#if defined(_WIN32) && !defined(_WIN64)
#define QUIBEX_CALL __stdcall
#else
#define QUIBEX_CALL
#endif

#if defined(_WIN32)
#define QUIBEX_EXPORT
#elif defined(__GNUC__)
#define QUIBEX_EXPORT __attribute__((visibility("default")))
#else
#define QUIBEX_EXPORT
#endif

/* The user-information record kept on the token (740 bytes). */
typedef struct UserInfo {
    int32_t openType;
    char label[32];
    char Url[256];
    char companyName[64];
    char remarks[256];
    char Tip[128];
} UserInfo;

/* ---- Constants ---------------------------------------------------------- */

/* passwordType: which PIN QuibexOpen, QuibexChangePwd and QuibexPwdRetryCount
 * work with. QuibexOpen also takes QUIBEX_OPEN_WITHOUT_PIN: open the token
 * without verifying a PIN (operations that need one then answer
 * QUIBEX_ERR_NOT_LOGGED_IN). */
#define QUIBEX_PIN_ADMIN 0u
#define QUIBEX_PIN_USER 1u
#define QUIBEX_OPEN_WITHOUT_PIN 0x0A000801u

/* Sizes of the caller's buffers, in bytes (texts with their NUL). */
#define QUIBEX_VERSION_SIZE 8          /* QuibexGetVersion: "1.0.0.0" */
#define QUIBEX_UID_SIZE 64             /* QuibexGetUID */
#define QUIBEX_FIRMWARE_VERSION_SIZE 8 /* QuibexGetDeviceInfo: up to "255.255" */
#define QUIBEX_USER_INFO_SIZE 740      /* sizeof(UserInfo) */
#define QUIBEX_SEED_KEY_SIZE 32        /* QuibexSetSeedKey */
#define QUIBEX_MAIN_KEY_SIZE 32        /* QuibexSetMainKey */
#define QUIBEX_SECTOR_SIZE 2048        /* QuibexWriteSectors: data is count x this */
#define QUIBEX_SHA1_SIZE 20            /* QuibexSHA1WithSeed */
#define QUIBEX_3DES_KEY_SIZE 24        /* Quibex3DesECBPkcs5Encrypt / Decrypt */
#define QUIBEX_3DES_BLOCK_SIZE 8       /* their output is whole blocks */
/* The password-reset exchange. The administrator's key is the token's
 * Triple DES key: the first 24 bytes of the main key. */
#define QUIBEX_RESET_KEY_SIZE 24       /* QuibexGetRequestInfo, QuibexGenResetpwdResponse */
#define QUIBEX_RESET_REQUEST_SIZE 152  /* QuibexGenResetPwdRequest */
#define QUIBEX_RESET_RESPONSE_SIZE 168 /* QuibexGenResetpwdResponse */
#define QUIBEX_RESET_TEXT_SIZE 32      /* each text output of QuibexGetRequestInfo */
#define QUIBEX_RESET_ADMIN_PIN_MAX 15  /* longest administrator PIN, in bytes */
#define QUIBEX_RESET_NEW_PIN_MAX 13    /* longest new user PIN, in bytes */

/* kind written by QuibexGetDeviceInfo. */
#define QUIBEX_DEVICE_DISK 0u /* reached as a disk (or through r5iosvr) */
#define QUIBEX_DEVICE_HID 1u  /* reached over HID */

/* method of QuibexEncrypt and QuibexDecrypt; the key comes from the token's
 * main key. 1 and 2 are accepted for QUIBEX_METHOD_3DES_ECB and _CBC. */
#define QUIBEX_METHOD_DES_ECB 0x801u /* 8-byte key, 8-byte blocks */
#define QUIBEX_METHOD_DES_CBC 0x802u
#define QUIBEX_METHOD_2DES_ECB 0x1001u /* two-key Triple DES, 16-byte key */
#define QUIBEX_METHOD_2DES_CBC 0x1002u
#define QUIBEX_METHOD_3DES_ECB 0x2001u /* three-key Triple DES, 24-byte key */
#define QUIBEX_METHOD_3DES_CBC 0x2002u
#define QUIBEX_METHOD_AES128_ECB 0x4001u /* 16-byte blocks */
#define QUIBEX_METHOD_AES128_CBC 0x4002u
#define QUIBEX_METHOD_AES192_ECB 0x8001u
#define QUIBEX_METHOD_AES192_CBC 0x8002u
#define QUIBEX_METHOD_AES256_ECB 0x10001u
#define QUIBEX_METHOD_AES256_CBC 0x10002u
/* The token's own identifiers pass unchanged: SM4 in ECB mode. (Its CBC
 * mode, 0x402, needs an initial value these functions cannot pass: the
 * library refuses it for encryption with QUIBEX_ERR_INVALID_PARAM.) */
#define QUIBEX_METHOD_SM4_ECB 0x401u

/* paddingType of QuibexEncrypt and QuibexDecrypt. */
#define QUIBEX_PADDING_NONE 0u /* input must be whole blocks */
#define QUIBEX_PADDING_PKCS 1u /* the token pads on encryption, unpads on decryption */

/* Status codes. QUIBEX_STATUS_LIST(X) calls X(name, meaning) once for each,
 * so that a caller can build a table of names and meanings. */
#define QUIBEX_OK 0x00000000u
#define QUIBEX_ERR_NO_TOKEN 0x00000001u
#define QUIBEX_3DES_BAD_PADDING 0x00000002u
#define QUIBEX_ERR_FAIL 0x0A000001u
#define QUIBEX_ERR_UNKNOWN 0x0A000002u
#define QUIBEX_ERR_INVALID_HANDLE 0x0A000005u
#define QUIBEX_ERR_INVALID_PARAM 0x0A000006u
#define QUIBEX_ERR_IN_DATA_LENGTH 0x0A000010u
#define QUIBEX_ERR_IN_DATA 0x0A000011u
#define QUIBEX_ERR_HASH_NOT_EQUAL 0x0A00001Au
#define QUIBEX_ERR_KEY_NOT_FOUND 0x0A00001Bu
#define QUIBEX_ERR_CERT_NOT_FOUND 0x0A00001Cu
#define QUIBEX_ERR_BUFFER_TOO_SMALL 0x0A000020u
#define QUIBEX_ERR_DEVICE_REMOVED 0x0A000023u
#define QUIBEX_ERR_PIN_INCORRECT 0x0A000024u
#define QUIBEX_ERR_PIN_LOCKED 0x0A000025u
#define QUIBEX_ERR_APPLICATION_EXISTS 0x0A00002Cu
#define QUIBEX_ERR_NOT_LOGGED_IN 0x0A00002Du
#define QUIBEX_ERR_NOT_FOUND 0x0A00002Eu
#define QUIBEX_ERR_FILE_EXISTS 0x0A00002Fu
#define QUIBEX_ERR_NO_ROOM 0x0A000030u
#define QUIBEX_ERR_FILE_NOT_FOUND 0x0A000031u
#define QUIBEX_ERR_NOT_OPENED 0x0A000101u
#define QUIBEX_ERR_EXT_NOT_ALLOWED 0x0B000033u
#define QUIBEX_ERR_TOKEN_6B00 0x0B000034u
#define QUIBEX_ERR_TOKEN_6A91 0x0B000035u
#define QUIBEX_ERR_TOKEN_6E02 0x0B000036u
#define QUIBEX_ERR_TOKEN_6A9A 0x0B000038u
#define QUIBEX_ERR_TOKEN_6F01 0x0B000039u
#define QUIBEX_ERR_TOKEN_6F02 0x0B000040u
#define QUIBEX_ERR_TOKEN_6F09 0x0C000001u
#define QUIBEX_ERR_TOKEN_6F0A 0x0C000002u
#define QUIBEX_ERR_TOKEN_6F0B 0x0C000003u

#define QUIBEX_STATUS_LIST(X)                                                                                \
    X(QUIBEX_OK, "success")                                                                                  \
    X(QUIBEX_ERR_NO_TOKEN,                                                                                   \
      "no token is attached (QuibexOpen); input not whole 8-byte blocks (Quibex3DesECBPkcs5Decrypt)")        \
    X(QUIBEX_3DES_BAD_PADDING, "bad padding after decryption (Quibex3DesECBPkcs5Decrypt)")                   \
    X(QUIBEX_ERR_FAIL, "general failure: the token gave no specific answer or could not be reached")         \
    X(QUIBEX_ERR_UNKNOWN, "unspecified error reported by the token, or the outcome is unknown: a reply was " \
                          "lost after the command was sent")                                                 \
    X(QUIBEX_ERR_INVALID_HANDLE, "invalid handle, or a uid or index that is not listed")                     \
    X(QUIBEX_ERR_INVALID_PARAM, "invalid parameter, or a reset request or response that does not check out") \
    X(QUIBEX_ERR_IN_DATA_LENGTH, "input length error (for decryption: not whole blocks)")                    \
    X(QUIBEX_ERR_IN_DATA, "input data error")                                                                \
    X(QUIBEX_ERR_HASH_NOT_EQUAL, "hash not equal")                                                           \
    X(QUIBEX_ERR_KEY_NOT_FOUND, "key not found")                                                             \
    X(QUIBEX_ERR_CERT_NOT_FOUND, "certificate not found")                                                    \
    X(QUIBEX_ERR_BUFFER_TOO_SMALL,                                                                           \
      "buffer too small (the needed length is written back), or data longer than the file")                  \
    X(QUIBEX_ERR_DEVICE_REMOVED,                                                                             \
      "the token is not present, or was removed since the handle was opened (open it again)")                \
    X(QUIBEX_ERR_PIN_INCORRECT, "PIN incorrect; tries remain")                                               \
    X(QUIBEX_ERR_PIN_LOCKED, "PIN locked: no tries left")                                                    \
    X(QUIBEX_ERR_APPLICATION_EXISTS, "application already exists")                                           \
    X(QUIBEX_ERR_NOT_LOGGED_IN, "the PIN this operation needs has not been verified")                        \
    X(QUIBEX_ERR_NOT_FOUND, "application or referenced object not found")                                    \
    X(QUIBEX_ERR_FILE_EXISTS, "file already exists")                                                         \
    X(QUIBEX_ERR_NO_ROOM, "no room on the token")                                                            \
    X(QUIBEX_ERR_FILE_NOT_FOUND, "file not found")                                                           \
    X(QUIBEX_ERR_NOT_OPENED, "the token is not opened")                                                      \
    X(QUIBEX_ERR_EXT_NOT_ALLOWED,                                                                            \
      "the token's extended value does not allow the operation (web service only)")                          \
    X(QUIBEX_ERR_TOKEN_6B00, "token condition 6B00: offset beyond the end of the file")                      \
    X(QUIBEX_ERR_TOKEN_6A91, "token condition 6A91 or 6A94")                                                 \
    X(QUIBEX_ERR_TOKEN_6E02, "token condition 6E02")                                                         \
    X(QUIBEX_ERR_TOKEN_6A9A, "token condition 6A9A")                                                         \
    X(QUIBEX_ERR_TOKEN_6F01, "token condition 6F01 (web service: also 6F0D)")                                \
    X(QUIBEX_ERR_TOKEN_6F02, "token condition 6F02 (web service: also 6F0C)")                                \
    X(QUIBEX_ERR_TOKEN_6F09, "token condition 6F09 (web service only)")                                      \
    X(QUIBEX_ERR_TOKEN_6F0A, "token condition 6F0A (web service only)")                                      \
    X(QUIBEX_ERR_TOKEN_6F0B, "token condition 6F0B (web service only)")

/* ---- End of constants --------------------------------------------------- */

QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexGetVersion(char *version);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexGetLastError(void);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexFindDevice(uint32_t *count);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexGetUID(int32_t index, char *uid);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexOpen(const char *uid, const char *password, uint32_t passwordType,
                                              void **handle);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexClose(void *handle);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexChangePwd(void *handle, uint32_t passwordType, const char *oldPin,
                                                   const char *newPin);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexUnlockPwd(void *handle, const char *adminPin,
                                                   const char *newUserPin);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexPwdRetryCount(void *handle, uint32_t passwordType,
                                                       uint32_t *retries);

QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexReadSecureStorage(void *handle, uint32_t offset, unsigned char *data,
                                                           uint32_t *length);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexWriteSecureStorage(void *handle, uint32_t offset,
                                                            const unsigned char *data, uint32_t length);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexReadSecureStorageByAdmin(void *handle, uint32_t offset,
                                                                  unsigned char *data, uint32_t *length);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexWriteSecureStorageByAdmin(void *handle, uint32_t offset,
                                                                   const unsigned char *data,
                                                                   uint32_t length);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexReadUserStorage(void *handle, uint32_t offset, unsigned char *data,
                                                         uint32_t *length);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexWriteUserStorage(void *handle, uint32_t offset,
                                                          const unsigned char *data, uint32_t length);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexSetUserInfo(void *handle, UserInfo info);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexGetUserInfo(void *handle, UserInfo *info);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexSetSeedKey(void *handle, const unsigned char *seed);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexSetMainKey(void *handle, const unsigned char *mainKey);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexWriteSectors(void *handle, uint32_t firstSector,
                                                      uint32_t sectorCount, const unsigned char *data);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexGetDeviceInfo(void *handle, uint32_t *kind, char *firmwareVersion);

QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexGenResetPwdRequest(void *handle, const char *userInfo,
                                                            unsigned char *request, uint32_t *length);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexGetRequestInfo(const unsigned char *mainKey,
                                                        const unsigned char *request, uint32_t requestLength,
                                                        char *userInfo, char *timeStamp, char *uid);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexGenResetpwdResponse(const unsigned char *mainKey,
                                                             const unsigned char *request,
                                                             uint32_t requestLength, const char *adminPin,
                                                             const char *newUserPin, unsigned char *response,
                                                             uint32_t *length);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexResetPassword(void *handle, const unsigned char *response,
                                                       uint32_t length);

QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexSHA1WithSeed(void *handle, const unsigned char *data,
                                                      uint32_t length, unsigned char *digest,
                                                      uint32_t *digestLength);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexGenRandom(void *handle, uint32_t length, unsigned char *out);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexEncrypt(void *handle, uint32_t method, uint32_t paddingType,
                                                 const unsigned char *in, uint32_t inLength,
                                                 unsigned char *out, uint32_t *outLength);
QUIBEX_EXPORT uint32_t QUIBEX_CALL QuibexDecrypt(void *handle, uint32_t method, uint32_t paddingType,
                                                 const unsigned char *in, uint32_t inLength,
                                                 unsigned char *out, uint32_t *outLength);
QUIBEX_EXPORT uint32_t QUIBEX_CALL Quibex3DesECBPkcs5Encrypt(const unsigned char *key,
                                                             const unsigned char *in, uint32_t inLength,
                                                             unsigned char *out, uint32_t *outLength);
QUIBEX_EXPORT uint32_t QUIBEX_CALL Quibex3DesECBPkcs5Decrypt(const unsigned char *key,
                                                             const unsigned char *in, uint32_t inLength,
                                                             unsigned char *out, uint32_t *outLength);

#ifdef __cplusplus
}
#endif

#endif /* QUIBEX_API_H */
