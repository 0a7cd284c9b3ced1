// Test helper: the token's commands built byte for byte as the host would
// send them (header values, data layouts, PIN protection), over a
// wire_client. Each returns the raw reply so tests can check status words.
#pragma once

#include "host_crypto.h"
#include "wire_client.h"

#include <string>

namespace r5::test {

constexpr uint16_t product_app = 0x0001;  // as the token reports it
inline const bytes session_name = {0xD2, 0xB6, 0xC5, 0xC5, 0xE7, 0xA3, 0xB9, 0xE3};

class token_session {
public:
    explicit token_session(wire_client &wire) : wire_(wire) {}

    bytes run(const bytes &apdu) { return wire_.transmit(apdu); }

    bytes get_dev_info();
    bytes open_application(const bytes &name);
    // Opens "QuibexR5" and returns its ID (0 on failure).
    uint16_t open_product_app();
    bytes close_application(uint16_t app);
    bytes gen_random(uint16_t count, uint8_t p1 = 0);
    bytes get_pin_info(uint16_t app, uint8_t type);
    // Fresh challenge, then VerifyPin with the block of the challenge.
    bytes verify_pin(uint16_t app, uint8_t type, const std::string &pin);
    // VerifyPin with the old PIN (as the host does), fresh challenge, ChangePin.
    bytes change_pin(uint16_t app, uint8_t type, const std::string &old_pin, const std::string &new_pin);
    bytes unblock_pin(uint16_t app, const std::string &admin_pin, const std::string &new_user_pin);
    // GenRandom P1=1, then RemoteUnblockPin with a pin_block built under the
    // admin PIN and that challenge.
    bytes remote_unblock(uint16_t app, const std::string &admin_pin, const std::string &new_user_pin);

    bytes get_file_info(uint16_t app, const std::string &name);
    bytes read_file(uint16_t app, const std::string &name, uint16_t offset, uint16_t length);
    bytes write_file(uint16_t app, const std::string &name, uint16_t offset, const bytes &data);
    bytes open_container(uint16_t app, const bytes &name);
    // Returns the container ID or 0.
    uint16_t open_session_container(uint16_t app);
    bytes set_session_key(uint16_t app, uint16_t container, uint32_t alg, const bytes &key);
    bytes set_session_key_from_file(uint16_t app, uint16_t container, uint32_t alg);
    bytes destroy_session_key(uint16_t app, uint16_t container, uint16_t key);
    bytes crypt_read(uint16_t app, uint16_t offset, uint16_t length, uint16_t container, uint16_t key,
                     bool last = true);
    bytes crypt_write(uint16_t app, uint16_t offset, const bytes &data, uint16_t container, uint16_t key,
                      bool last = true);
    bytes cipher_init(bool encrypt, uint16_t app, uint16_t container, uint16_t key, const bytes &iv,
                      uint32_t padding);
    bytes cipher_step(bool encrypt, bool final, uint16_t app, uint16_t container, uint16_t key,
                      const bytes &data);
    bytes digest_init(uint8_t alg);
    bytes digest_update(const bytes &data);
    bytes digest_file_update(uint16_t app, uint16_t offset, uint16_t length,
                             const std::string &name = "R5_Seed");
    bytes digest_final();
    bytes led_control(uint8_t mode);

private:
    bytes challenge8();

    wire_client &wire_;
};

}  // namespace r5::test
