// The token itself: runs one command APDU at a time against its durable
// state (token_state, saved after every change) and its volatile state
// (security state per application, challenges, session keys, the digest in
// progress). Thread-safe: every entry point takes the token's lock.
#pragma once

#include "apdu.h"
#include "crypto.h"
#include "token_state.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace r5::vtoken {

struct session_key {
    uint16_t id = 0;
    uint16_t app_id = 0;
    uint16_t container_id = 0;
    cipher_info info;
    bytes key;
    // Cipher operation set up by EncryptInit / DecryptInit.
    bool active = false;
    bool encrypt = false;
    bool padding = false;
    std::unique_ptr<block_cipher> stream;
    bytes held;  // decryption with padding: the last plain block, kept for Final
};

class token {
public:
    // state_path: where the durable state is saved after every change;
    // empty: the state lives in memory only (a token inside a test process).
    token(token_state st, std::string state_path);

    // Runs one encoded command and returns its reply (data, SW1, SW2).
    // max_reply_data: the most reply data the link can carry.
    bytes execute(const uint8_t *cmd, size_t len, size_t max_reply_data);

    // Virtual disk area (WRITE(10) / READ(10)); false when out of range or
    // the state could not be saved.
    bool write_sectors(uint32_t first, uint32_t count, const uint8_t *data, size_t len);
    bool read_sectors(uint32_t first, uint32_t count, bytes &out);
    uint32_t max_transfer();

    // Power lost (the token unplugged): the volatile state goes, as with a
    // restart; the durable state stays.
    void power_loss();

    // Read-outs for the control socket.
    uint8_t led_mode();
    void tries(uint8_t &user, uint8_t &admin);
    std::string serial();

private:
    struct app_security {
        bool admin = false;
        bool user = false;
    };

    uint16_t dispatch(const apdu &a, bytes &out);
    bool persist();

    // Device and application commands.
    uint16_t cmd_get_dev_info(const apdu &a, bytes &out);
    uint16_t cmd_read_oem_info(const apdu &a, bytes &out);
    uint16_t cmd_set_label(const apdu &a, bytes &out);
    uint16_t cmd_led_control(const apdu &a, bytes &out);
    uint16_t cmd_gen_random(const apdu &a, bytes &out);
    uint16_t cmd_open_application(const apdu &a, bytes &out);
    uint16_t cmd_close_application(const apdu &a, bytes &out);
    uint16_t cmd_get_app_extended_info(const apdu &a, bytes &out);
    // PIN commands.
    uint16_t cmd_get_pin_info(const apdu &a, bytes &out);
    uint16_t cmd_verify_pin(const apdu &a, bytes &out);
    uint16_t cmd_change_pin(const apdu &a, bytes &out);
    uint16_t cmd_unblock_pin(const apdu &a, bytes &out);
    uint16_t cmd_remote_unblock_pin(const apdu &a, bytes &out);
    // File commands.
    uint16_t cmd_get_file_info(const apdu &a, bytes &out);
    uint16_t cmd_read_file(const apdu &a, bytes &out);
    uint16_t cmd_write_file(const apdu &a, bytes &out);
    uint16_t cmd_crypt_read_file(const apdu &a, bytes &out);
    uint16_t cmd_crypt_write_file(const apdu &a, bytes &out);
    uint16_t cmd_open_container(const apdu &a, bytes &out);
    // Session keys and ciphers.
    uint16_t cmd_set_session_key(const apdu &a, bytes &out);
    uint16_t cmd_destroy_session_key(const apdu &a, bytes &out);
    uint16_t cmd_cipher_init(const apdu &a, bytes &out, bool encrypt);
    uint16_t cmd_cipher_update(const apdu &a, bytes &out, bool encrypt, bool final);
    // Digests.
    uint16_t cmd_digest_init(const apdu &a, bytes &out);
    uint16_t cmd_digest_update(const apdu &a, bytes &out);
    uint16_t cmd_digest_file_update(const apdu &a, bytes &out);
    uint16_t cmd_digest_final(const apdu &a, bytes &out);

    // Helpers.
    static int app_index(uint16_t app_id);  // -1 when unknown
    bool has_right(int app, uint32_t needed) const;
    // Checks a failed or successful PIN proof; returns the status word.
    uint16_t pin_failed(pin_record &pin, int app, bool is_admin_type);
    void pin_succeeded(pin_record &pin);
    // Opens a protected new PIN with prover's key and checks its MAC: a
    // failed proof costs prover a try. sw::ok with the PIN in new_pin, else
    // the status word to answer.
    uint16_t prove_new_pin(pin_record &prover, bool is_admin_type, const uint8_t iv[16], const uint8_t *block,
                           size_t block_len, const uint8_t *mac, bytes &new_pin);
    // Gives the user PIN the new text and all its tries back.
    void unblock_user_pin(const bytes &new_pin);
    // Finds a file of the product application whose rights (read_rights or
    // write_rights) the caller holds; sw::ok, else the status word to answer.
    uint16_t permitted_file(uint16_t app_id, const std::string &name, uint32_t token_file::*rights,
                            token_file *&file);
    session_key *find_key(uint16_t app_id, uint16_t container_id, uint16_t key_id);
    uint16_t secure_file_access(const apdu &a, size_t &pos, token_file *&file, session_key *&key,
                                uint16_t &offset);

    std::mutex mu_;
    token_state st_;
    std::string state_path_;
    bool dirty_ = false;
    size_t max_reply_ = 0;

    app_security security_[2];
    std::optional<bytes> challenge8_;
    std::optional<bytes> challenge16_;
    std::vector<session_key> keys_;
    uint16_t next_key_id_ = 1;
    digest digest_;
};

}  // namespace r5::vtoken
