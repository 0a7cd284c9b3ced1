// A token session key that is closed on every path: the key is released
// with gm_close_handle when the scoped_key goes out of scope.
#pragma once

#include <cstdint>

#include "command/gm_ops.h"
#include "command/status.h"

namespace r5::api {

// Token algorithm of the key the token makes from its "R5_KEY" file for the
// secure storage area and the reset exchange: three-key Triple DES, ECB.
constexpr uint32_t secure_storage_algorithm = 0x80000241;

class scoped_key {
public:
    scoped_key() = default;
    ~scoped_key();
    scoped_key(const scoped_key &) = delete;
    scoped_key &operator=(const scoped_key &) = delete;

    // A key of algorithm alg made by the token from "R5_KEY".
    status_t import_from_file(application_handle *app, uint32_t alg);
    // A three-key Triple DES key from 24 bytes of the host.
    status_t import(device_handle *dev, const uint8_t key[24]);

    // Initialise for one direction with a parameter block that is zero
    // except for its padding type.
    status_t encrypt_init(uint32_t padding_type);
    status_t decrypt_init(uint32_t padding_type);

    gm_sc_key *get() const { return key_; }

private:
    void reset();

    gm_sc_key *key_ = nullptr;
};

// The secure storage key, ready for encryption with padding type 1.
status_t open_secure_storage_key(application_handle *app, scoped_key &key);

}  // namespace r5::api
