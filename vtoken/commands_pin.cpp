// PIN commands: GetPinInfo, VerifyPin, ChangePin, UnblockPin and
// RemoteUnblockPin. A failed proof takes a try from the PIN concerned and
// answers 63Cx; a PIN without tries answers 6983.
#include "token.h"

#include "pin_proof.h"

#include <cstring>
#include <optional>
#include <openssl/crypto.h>

namespace r5::vtoken {

namespace {

// check_new_pin accepts a new PIN of 1 to 32 bytes.
constexpr size_t max_pin_len = 32;
// The 4-byte MAC is always the last field of the command data.
constexpr size_t mac_len = 4;

// CRYPTO_memcmp takes the same time wherever the first differing byte lies.
bool same(const uint8_t *a, const uint8_t *b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// ChangePin and UnblockPin carry an application id, a protected new PIN of
// whole 16-byte blocks and a MAC.
bool protected_pin_len_ok(size_t n) { return n >= 2 + 16 + mac_len && (n - 2 - mac_len) % 16 == 0; }

// Takes the pending 8-byte challenge, zero-padded, as the IV of a protected
// new PIN; a challenge proves one PIN once. false when none is pending.
bool take_challenge8_iv(std::optional<bytes> &challenge8, uint8_t iv[16]) {
    if (!challenge8)
        return false;
    std::memset(iv, 0, 16);
    std::memcpy(iv, challenge8->data(), 8);
    challenge8.reset();
    return true;
}

}  // namespace

// tries_left stops at 0 instead of wrapping. The status word is wrong_pin_base ORed with the tries
// left, so 2 tries left gives low bits 2. app -1 leaves the login state unchanged.
uint16_t token::pin_failed(pin_record &pin, int app, bool is_admin_type) {
    if (pin.tries_left > 0)
        --pin.tries_left;
    dirty_ = true;
    if (app >= 0) {
        if (is_admin_type)
            security_[app].admin = false;
        else
            security_[app].user = false;
    }
    return static_cast<uint16_t>(sw::wrong_pin_base | pin.tries_left);
}

// dirty_ is set only when the count really changes, so a success with full tries marks nothing.
void token::pin_succeeded(pin_record &pin) {
    if (pin.tries_left != pin.max_tries) {
        pin.tries_left = pin.max_tries;
        dirty_ = true;
    }
}

// P2 0 selects the admin PIN and P2 1 the user PIN. The answer is 3 bytes: max tries, tries left,
// and 1 if the PIN is still the default.
uint16_t token::cmd_get_pin_info(const apdu &a, bytes &out) {
    if (a.p2 > 1)
        return sw::wrong_p1p2;
    if (a.data.size() != 2)
        return sw::wrong_length;
    if (app_index(get_be16(a.data.data())) < 0)
        return sw::not_found;
    const pin_record &pin = a.p2 == 0 ? st_.admin_pin : st_.user_pin;
    out = {pin.max_tries, pin.tries_left, static_cast<uint8_t>(pin.is_default ? 1 : 0)};
    return sw::ok;
}

uint16_t token::cmd_verify_pin(const apdu &a, bytes &) {
    if (a.p2 > 1)
        return sw::wrong_p1p2;
    // The data is a 2-byte app id and one 16-byte protected block.
    if (a.data.size() != 18)
        return sw::wrong_length;
    int app = app_index(get_be16(a.data.data()));
    if (app < 0)
        return sw::not_found;
    bool admin = a.p2 == 0;
    pin_record &pin = admin ? st_.admin_pin : st_.user_pin;
    // The lock check comes first, so a locked PIN does not use up a pending challenge.
    if (pin.tries_left == 0)
        return sw::pin_locked;
    if (!challenge8_)
        return sw::conditions_not_satisfied;
    // The challenge is copied and cleared before the proof is checked. A failed proof therefore
    // also uses it up, and the host needs a new challenge to retry.
    bytes challenge = *challenge8_;
    challenge8_.reset();  // a challenge proves one PIN once

    uint8_t key[16];
    pin_key_verify(pin.text, key);
    bytes payload;
    // The proof holds only if the block opens to exactly 8 bytes equal to the challenge.
    if (!open_protected_block(key, a.data.data() + 2, 16, payload) || payload.size() != 8 ||
        !same(payload.data(), challenge.data(), 8))
        return pin_failed(pin, app, admin);
    pin_succeeded(pin);
    if (admin)
        security_[app].admin = true;
    else
        security_[app].user = true;
    return sw::ok;
}

// Checks the protected new PIN and its MAC of ChangePin, UnblockPin and
// RemoteUnblockPin. key: the proving PIN's key; iv: the challenge buffer.
// Returns 0 when the proof holds, else 1 (failed proof) or a status word
// for a well-proved but unusable new PIN.
static uint16_t check_new_pin(const uint8_t key[16], const uint8_t iv[16], const uint8_t *block,
                              size_t block_len, const uint8_t *mac, bytes &new_pin) {
    // A failed proof is signalled as 1, distinct from both 0 and sw::wrong_data, and prove_new_pin
    // tells these three apart.
    uint8_t expected[mac_len];
    if (!open_protected_block(key, block, block_len, new_pin) || !pin_mac(key, iv, new_pin, expected) ||
        !same(expected, mac, mac_len))
        return 1;
    // The length rule is checked only after the MAC has proved the old PIN. A too-long new PIN
    // therefore still counts as a successful proof.
    if (new_pin.empty() || new_pin.size() > max_pin_len)
        return sw::wrong_data;
    return 0;
}

uint16_t token::prove_new_pin(pin_record &prover, bool is_admin_type, const uint8_t iv[16],
                              const uint8_t *block, size_t block_len, const uint8_t *mac, bytes &new_pin) {
    uint8_t key[16];
    // This key comes from pin_key_field16, not the pin_key_verify used by VerifyPin.
    pin_key_field16(prover.text, key);
    uint16_t r = check_new_pin(key, iv, block, block_len, mac, new_pin);
    // Passing -1 keeps a failed change or unblock from clearing the login flags, while still
    // taking a try.
    if (r == 1)
        return pin_failed(prover, -1, is_admin_type);
    // Tries are restored even when the new PIN is then refused with wrong_data.
    pin_succeeded(prover);
    return r == 0 ? sw::ok : r;
}

// Restores the user PIN's full tries and clears its default flag along with replacing its text.
void token::unblock_user_pin(const bytes &new_pin) {
    st_.user_pin.text.assign(new_pin.begin(), new_pin.end());
    st_.user_pin.tries_left = st_.user_pin.max_tries;
    st_.user_pin.is_default = false;
    dirty_ = true;
}

uint16_t token::cmd_change_pin(const apdu &a, bytes &) {
    if (a.p2 > 1)
        return sw::wrong_p1p2;
    size_t n = a.data.size();
    if (!protected_pin_len_ok(n))
        return sw::wrong_length;
    int app = app_index(get_be16(a.data.data()));
    if (app < 0)
        return sw::not_found;
    bool admin = a.p2 == 0;
    pin_record &pin = admin ? st_.admin_pin : st_.user_pin;
    if (pin.tries_left == 0)
        return sw::pin_locked;
    // The 8-byte challenge, zero-padded to 16 bytes, is both consumed and turned into the IV here.
    uint8_t iv[16];
    if (!take_challenge8_iv(challenge8_, iv))
        return sw::conditions_not_satisfied;

    bytes new_pin;
    // The protected block lies between the 2-byte app id and the trailing MAC, n - 2 - 4 bytes
    // long.
    uint16_t r = prove_new_pin(pin, admin, iv, a.data.data() + 2, n - 2 - mac_len,
                               a.data.data() + n - mac_len, new_pin);
    if (r != sw::ok)
        return r;
    // The proving PIN itself gets the new text. Its tries were already reset by pin_succeeded.
    pin.text.assign(new_pin.begin(), new_pin.end());
    pin.is_default = false;
    dirty_ = true;
    return sw::ok;
}

uint16_t token::cmd_unblock_pin(const apdu &a, bytes &) {
    // UnblockPin checks P1, where the other PIN commands check P2.
    if (a.p1 != 0)
        return sw::wrong_p1p2;
    size_t n = a.data.size();
    if (!protected_pin_len_ok(n))
        return sw::wrong_length;
    if (app_index(get_be16(a.data.data())) < 0)
        return sw::not_found;
    // The admin PIN proves the command, and only the user PIN is replaced.
    pin_record &admin = st_.admin_pin;
    if (admin.tries_left == 0)
        return sw::pin_locked;
    uint8_t iv[16];
    if (!take_challenge8_iv(challenge8_, iv))
        return sw::conditions_not_satisfied;

    bytes new_pin;
    uint16_t r = prove_new_pin(admin, true, iv, a.data.data() + 2, n - 2 - mac_len,
                               a.data.data() + n - mac_len, new_pin);
    if (r != sw::ok)
        return r;
    unblock_user_pin(new_pin);
    return sw::ok;
}

uint16_t token::cmd_remote_unblock_pin(const apdu &a, bytes &) {
    // The data must be exactly 22 bytes: app id, a single 16-byte block, and the MAC.
    if (a.data.size() != 2 + 16 + mac_len)
        return sw::wrong_length;
    if (app_index(get_be16(a.data.data())) < 0)
        return sw::not_found;
    pin_record &admin = st_.admin_pin;
    if (admin.tries_left == 0)
        return sw::pin_locked;
    // This command needs the 16-byte challenge, used whole as the IV, not the 8-byte one.
    if (!challenge16_)
        return sw::conditions_not_satisfied;
    bytes challenge = *challenge16_;
    challenge16_.reset();

    bytes new_pin;
    // The block starts at offset 2 and the MAC at offset 18.
    uint16_t r =
        prove_new_pin(admin, true, challenge.data(), a.data.data() + 2, 16, a.data.data() + 18, new_pin);
    if (r != sw::ok)
        return r;
    unblock_user_pin(new_pin);
    return sw::ok;
}

}  // namespace r5::vtoken
