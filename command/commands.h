// Builders of the token's named commands: each returns a command record with
// its header, case, data field and expected reply length set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "command/gm_command.h"
#include "command/secret_bytes.h"

namespace r5 {

// Appends big-endian fields to a data field (built in secret_bytes: a
// field may hold a PIN block, a MAC or a key).
void put_u16(secret_bytes &out, uint32_t v);
void put_u32(secret_bytes &out, uint32_t v);
void put_bytes(secret_bytes &out, const void *bytes, size_t len);
uint32_t get_be16(const uint8_t *p);
uint32_t get_be32(const uint8_t *p);

// Files the layer addresses by name.
constexpr char safe_storage_file[] = "R5_SafeStorage";
constexpr char key_file[] = "R5_KEY";
constexpr char seed_file[] = "R5_Seed";

// Device, application and PIN commands.
gm_command cmd_set_label(const char *label, size_t len);
gm_command cmd_get_dev_info();
gm_command cmd_read_oem_info(uint32_t capacity);
gm_command cmd_led_control(uint8_t mode);
gm_command cmd_gen_random(uint8_t p1, uint32_t count);
gm_command cmd_open_application(const uint8_t *name, size_t len);
gm_command cmd_close_application(uint16_t app_id);
gm_command cmd_get_pin_info(uint16_t app_id, uint8_t pin_type);
gm_command cmd_verify_pin(uint16_t app_id, uint8_t pin_type, const secret_bytes &block);
gm_command cmd_change_pin(uint16_t app_id, uint8_t pin_type, const secret_bytes &block, const uint8_t mac[4]);
gm_command cmd_unblock_pin(uint16_t app_id, const secret_bytes &block, const uint8_t mac[4]);
gm_command cmd_remote_unblock_pin(uint16_t app_id, const uint8_t response[20]);
gm_command cmd_get_app_extended_info(uint16_t app_id);

// File and session-key commands.
gm_command cmd_get_file_info(uint16_t app_id, const char *name, size_t len);
gm_command cmd_read_file(uint16_t app_id, uint32_t offset, uint32_t length, const char *name, size_t len);
gm_command cmd_write_file(uint16_t app_id, uint32_t offset, const char *name, size_t len, const uint8_t *data,
                          uint32_t data_len);
gm_command cmd_crypt_read_file(uint16_t app_id, uint32_t container_id, uint32_t key_id, uint32_t offset,
                               uint32_t length, bool final_chunk);
gm_command cmd_crypt_write_file(uint16_t app_id, uint32_t container_id, uint32_t key_id, uint32_t offset,
                                const uint8_t *data, uint32_t data_len, bool final_chunk);
gm_command cmd_open_container(uint16_t app_id, const uint8_t *name, size_t len);
gm_command cmd_set_session_key(uint16_t app_id, uint32_t container_id, uint32_t algorithm, const uint8_t *key,
                               size_t key_len);
gm_command cmd_set_session_key_from_file(uint16_t app_id, uint32_t container_id, uint32_t algorithm);
gm_command cmd_destroy_session_key(uint16_t app_id, uint32_t container_id, uint32_t key_id);

// Digest and cipher commands.
gm_command cmd_digest_init(uint8_t algorithm);
gm_command cmd_digest_update(const uint8_t *data, size_t len);
gm_command cmd_digest_file_update(uint16_t app_id, uint32_t offset, uint32_t length);
gm_command cmd_digest_final();

struct key_ids {
    uint16_t app_id;
    uint32_t container_id;
    uint32_t key_id;
};
gm_command cmd_cipher_init(bool encrypt, const key_ids &ids, const uint8_t *iv, uint32_t iv_len,
                           uint32_t padding_type, uint32_t feed_bit_len);
gm_command cmd_cipher_update(bool encrypt, const key_ids &ids, const uint8_t *data, size_t len);
gm_command cmd_cipher_final(bool encrypt, const key_ids &ids, const uint8_t *data, size_t len);

// Largest data bytes one Update or Final carries after the three identifiers
// (the data field is assembled in 4096 bytes).
constexpr size_t cipher_data_max = 4090;

}  // namespace r5
