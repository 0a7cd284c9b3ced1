// The token operations of the command layer. Every operation holds the
// cross-process command lock for its whole length, finds the handles it is
// given in the layer's lists (nothing is dereferenced before it is found),
// runs its commands and maps the token's status word to a status code.
//
// Handles are opaque to callers; the lists live in command/handles.h.
//
// Bounds and the codes they give:
// - a reply shorter than its record or longer than the buffer it goes to,
//   under status word 9000: 0x0A000001 (nothing is written);
// - a command whose Lc or Le is out of range is not sent: 0x0A000001, with
//   last status word 0x8001;
// - a new PIN over 109 characters (change) or a new user PIN over 64
//   (unblock): 0x0A000006 before any command;
// - file offset + length beyond the 16-bit offset field (65536): 0x0A000006;
// - command_chunk_size is the token's buffer size minus 32, kept within
//   [16, 2016]; Update commands carry at most 1024 bytes, whole blocks;
// - missing output pointers: 0x0A000006;
// - the command lock could not be made or taken: 0x0A000001, nothing sent.
//
// Faults (command/exchange.h, command/command_set.h):
// - a command that may not run twice whose reply was lost: 0x0A000002
//   (outcome unknown), never sent again; a write whose piece got no answer
//   after its tries: 0x0A000002 too (the range is undefined);
// - a device found gone, and every later command through its handle:
//   0x0A000023;
// - a lost VerifyPin reply is settled from GetPinInfo and proved again with
//   a fresh challenge when no try was lost; a lost ChangePin, UnblockPin or
//   RemoteUnblockPin reply is settled from GetPinInfo read before and after
//   (0, the PIN status rule, 0x0A000001 when it did not take effect,
//   0x0A000002 when the token cannot tell);
// - a lost key-import reply: the application is closed and opened again at
//   once when it holds no key handle and no PIN was verified through it
//   (the token ends its keys with its session), else the key stays until
//   the application is closed; a full store (6A84) with nothing of the
//   host's to evict is freed the same way and the import tried again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command/status.h"
#include "device/device_locker.h"

namespace r5 {

// The cross-process command lock. Every operation holds one for its length;
// an export made of several operations holds one from its first command to
// its last, so that no other process's command reaches the token in
// between (the lock is recursive for the thread that holds it). When the
// lock cannot be made or taken the operation sends nothing and returns
// status_lock_failed (0x0A000001): nothing runs unlocked.
using command_lock = mk_auto_mutex;

struct device_handle;
struct application_handle;
struct container_handle;
struct gm_handle;
struct gm_sc_key;
struct gm_sc_digest;

constexpr char product_application_name[] = "QuibexR5";
constexpr char model_word[] = "r5";
constexpr uint8_t session_container_name[8] = {0xD2, 0xB6, 0xC5, 0xC5, 0xE7, 0xA3, 0xB9, 0xE3};

// The DEVINFO record filled by gm_get_dev_info (296 bytes, packed).
#pragma pack(push, 1)
struct DeviceInfo {
    uint8_t Version[2];
    char Manufacturer[64];
    char Issuer[64];
    char Label[32];
    char SerialNumber[32];
    uint8_t HWVersion[2];
    uint8_t FirmwareVersion[2];
    uint8_t AlgSymCap[4];
    uint8_t AlgAsymCap[4];
    uint8_t AlgHashCap[4];
    uint8_t DevAuthAlgId[4];
    uint32_t TotalSpace;
    uint32_t FreeSpace;
    uint32_t MaxECCBufferSize;
    uint32_t MaxBufferSize;
    uint8_t Reserved[64];
    uint8_t Tail[2];
};
#pragma pack(pop)
static_assert(sizeof(DeviceInfo) == 296, "DeviceInfo is 296 bytes");

struct FileAttribute {
    char FileName[32];
    uint32_t FileSize;
    uint32_t ReadRights;
    uint32_t WriteRights;
};

struct BlockCipherParam {
    uint8_t IV[32];
    uint32_t IVLen;
    uint32_t PaddingType;
    uint32_t FeedBitLen;
};

// ---- devices, applications and PINs -------------------------------------

// Names of the usable tokens as NUL-terminated strings plus a final NUL.
// *size: capacity in, needed/produced size out. out may be null (size query).
status_t gm_find_devices(uint32_t *size, char *out);
// Opens the token named name (its serial number). Returns SAR_NO_TOKEN when
// no device at all is present after a fresh discovery, 0x0A000023 when this
// one is not.
status_t gm_open_device(const char *name, device_handle **out);
status_t gm_close_device(device_handle *dev);
status_t gm_get_dev_info(device_handle *dev, DeviceInfo *info);
status_t gm_set_label(device_handle *dev, const char *label);
status_t gm_led_control(device_handle *dev, uint8_t mode);
status_t gm_gen_random(device_handle *dev, uint8_t *out, uint32_t count);
status_t gm_get_device_kind(device_handle *dev, uint32_t *kind);
status_t gm_open_application(device_handle *dev, application_handle **out);
status_t gm_close_application(application_handle *app);
status_t gm_mark_application(application_handle *app);
status_t gm_get_challenge16(application_handle *app, uint8_t out[16]);
status_t gm_get_pin_info(application_handle *app, uint32_t pin_type, uint32_t *max_retries,
                         uint32_t *remaining, uint32_t *default_pin);
status_t gm_verify_pin(application_handle *app, uint32_t pin_type, const char *pin, uint32_t *retries);
status_t gm_change_pin(application_handle *app, uint32_t pin_type, const char *old_pin, const char *new_pin,
                       uint32_t *retries);
status_t gm_unblock_pin(application_handle *app, const char *admin_pin, const char *new_user_pin,
                        uint32_t *retries);
status_t gm_remote_unblock_pin(application_handle *app, const uint8_t response[20], uint32_t *retries);
#ifdef R5_HOST_BUILD
status_t gm_get_app_extended_info(application_handle *app, uint8_t *b0, uint8_t *b1, uint8_t *b2, uint8_t *b3,
                                  uint32_t *value);
#endif

// True while app is in the lists (and, for the device, while it is opened).
bool gm_application_valid(application_handle *app);
bool gm_device_valid(device_handle *dev);

// ---- files and session keys ------------------------------------------------

status_t gm_get_file_info(application_handle *app, const char *name, FileAttribute *attr);
status_t gm_read_file(application_handle *app, const char *name, uint32_t offset, uint32_t length,
                      uint8_t *out, uint32_t *size);
status_t gm_write_file(application_handle *app, const char *name, uint32_t offset, const uint8_t *data,
                       uint32_t length);
status_t gm_crypt_read_file(gm_sc_key *key, uint32_t offset, uint32_t length, uint8_t *out, uint32_t *size);
status_t gm_crypt_write_file(gm_sc_key *key, uint32_t offset, const uint8_t *data, uint32_t length);
status_t gm_import_session_key(device_handle *dev, const uint8_t key[24], gm_sc_key **out);
status_t gm_import_session_key_from_file(application_handle *app, uint32_t api_alg_id, gm_sc_key **out);
status_t gm_close_handle(gm_handle *handle);
status_t gm_write_sectors(device_handle *dev, uint32_t count, uint32_t first, const uint8_t *data);

// Maps an API-level algorithm identifier to the token's; 0 when not accepted.
uint32_t gm_map_algorithm(uint32_t api_alg_id);
// Block size of a token algorithm identifier; 0 when not accepted.
uint32_t gm_block_size(uint32_t token_alg_id);

// ---- digests and ciphers --------------------------------------------------

status_t gm_digest_init(device_handle *dev, gm_sc_digest **out);
status_t gm_digest_init_after_info(device_handle *dev, gm_sc_digest **out);
status_t gm_digest_update(gm_sc_digest *digest, const uint8_t *data, uint32_t length);
status_t gm_digest_file_update(gm_sc_digest *digest, application_handle *app);
status_t gm_digest_final(gm_sc_digest *digest, uint8_t *out, uint32_t *size);
status_t gm_encrypt_init(gm_sc_key *key, BlockCipherParam param);
status_t gm_encrypt(gm_sc_key *key, const uint8_t *data, uint32_t length, uint8_t *out, uint32_t *size);
status_t gm_decrypt_init(gm_sc_key *key, BlockCipherParam param);
status_t gm_decrypt(gm_sc_key *key, const uint8_t *data, uint32_t length, uint8_t *out, uint32_t *size);

// Converts key and digest handles to the gm_handle that gm_close_handle takes.
gm_handle *gm_as_handle(gm_sc_key *key);
gm_handle *gm_as_handle(gm_sc_digest *digest);

// ---- per-device exchange state ---------------------------------------------

// The status word of the latest command through dev (0x9000 before any).
uint32_t gm_last_status_word(device_handle *dev);
// The chunk size of dev's chunked operations (0 when dev is not found).
uint32_t gm_command_chunk_size(device_handle *dev);

}  // namespace r5
