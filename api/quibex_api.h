/*
 * libQuibex_R5: list, open and use R5 tokens.
 *
 * Every function returns a status (0 on success) except QuibexGetLastError,
 * which returns the status stored by the last call that stores one.
 * In/out lengths carry the capacity of the output buffer in and the produced
 * or needed length out.
 */
#ifndef QUIBEX_API_H
#define QUIBEX_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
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

#define QUIBEX_OPEN_WITHOUT_PIN 0x0A000801u

QUIBEX_EXPORT uint32_t QuibexGetVersion(char *version);
QUIBEX_EXPORT uint32_t QuibexGetLastError(void);
QUIBEX_EXPORT uint32_t QuibexFindDevice(uint32_t *count);
QUIBEX_EXPORT uint32_t QuibexGetUID(int32_t index, char *uid);
QUIBEX_EXPORT uint32_t QuibexOpen(const char *uid, const char *password, uint32_t passwordType, void **handle);
QUIBEX_EXPORT uint32_t QuibexClose(void *handle);
QUIBEX_EXPORT uint32_t QuibexChangePwd(void *handle, uint32_t passwordType, const char *oldPin, const char *newPin);
QUIBEX_EXPORT uint32_t QuibexUnlockPwd(void *handle, const char *adminPin, const char *newUserPin);
QUIBEX_EXPORT uint32_t QuibexPwdRetryCount(void *handle, uint32_t passwordType, uint32_t *retries);

QUIBEX_EXPORT uint32_t QuibexReadSecureStorage(void *handle, uint32_t offset, unsigned char *data, uint32_t *length);
QUIBEX_EXPORT uint32_t QuibexWriteSecureStorage(void *handle, uint32_t offset, const unsigned char *data, uint32_t length);
QUIBEX_EXPORT uint32_t QuibexReadSecureStorageByAdmin(void *handle, uint32_t offset, unsigned char *data, uint32_t *length);
QUIBEX_EXPORT uint32_t QuibexWriteSecureStorageByAdmin(void *handle, uint32_t offset, const unsigned char *data, uint32_t length);
QUIBEX_EXPORT uint32_t QuibexReadUserStorage(void *handle, uint32_t offset, unsigned char *data, uint32_t *length);
QUIBEX_EXPORT uint32_t QuibexWriteUserStorage(void *handle, uint32_t offset, const unsigned char *data, uint32_t length);
QUIBEX_EXPORT uint32_t QuibexSetUserInfo(void *handle, UserInfo info);
QUIBEX_EXPORT uint32_t QuibexGetUserInfo(void *handle, UserInfo *info);
QUIBEX_EXPORT uint32_t QuibexSetSeedKey(void *handle, const unsigned char *seed);
QUIBEX_EXPORT uint32_t QuibexSetMainKey(void *handle, const unsigned char *mainKey);
QUIBEX_EXPORT uint32_t QuibexWriteSectors(void *handle, uint32_t firstSector, uint32_t sectorCount, const unsigned char *data);
QUIBEX_EXPORT uint32_t QuibexGetDeviceInfo(void *handle, uint32_t *kind, char *firmwareVersion);

QUIBEX_EXPORT uint32_t QuibexGenResetPwdRequest(void *handle, const char *userInfo, unsigned char *request, uint32_t *length);
QUIBEX_EXPORT uint32_t QuibexGetRequestInfo(const unsigned char *mainKey, const unsigned char *request, uint32_t requestLength,
                                            char *userInfo, char *timeStamp, char *uid);
QUIBEX_EXPORT uint32_t QuibexGenResetpwdResponse(const unsigned char *mainKey, const unsigned char *request, uint32_t requestLength,
                                                 const char *adminPin, const char *newUserPin,
                                                 unsigned char *response, uint32_t *length);
QUIBEX_EXPORT uint32_t QuibexResetPassword(void *handle, const unsigned char *response, uint32_t length);

QUIBEX_EXPORT uint32_t QuibexSHA1WithSeed(void *handle, const unsigned char *data, uint32_t length, unsigned char *digest, uint32_t *digestLength);
QUIBEX_EXPORT uint32_t QuibexGenRandom(void *handle, uint32_t length, unsigned char *out);
QUIBEX_EXPORT uint32_t QuibexEncrypt(void *handle, uint32_t method, uint32_t paddingType, const unsigned char *in, uint32_t inLength,
                                     unsigned char *out, uint32_t *outLength);
QUIBEX_EXPORT uint32_t QuibexDecrypt(void *handle, uint32_t method, uint32_t paddingType, const unsigned char *in, uint32_t inLength,
                                     unsigned char *out, uint32_t *outLength);
QUIBEX_EXPORT uint32_t Quibex3DesECBPkcs5Encrypt(const unsigned char *key, const unsigned char *in, uint32_t inLength,
                                                 unsigned char *out, uint32_t *outLength);
QUIBEX_EXPORT uint32_t Quibex3DesECBPkcs5Decrypt(const unsigned char *key, const unsigned char *in, uint32_t inLength,
                                                 unsigned char *out, uint32_t *outLength);

#ifdef __cplusplus
}
#endif

#endif /* QUIBEX_API_H */
