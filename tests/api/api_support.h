// Helpers for the token API tests: reference cryptography from OpenSSL (the
// values the tests expect are computed here, never by the middleware), a
// private device bus per test, and parsing of the virtual token's command
// transcript.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "vtoken_process.h"

namespace r5::apitest {

using bytes = std::vector<uint8_t>;

constexpr uint32_t st_ok = 0;
constexpr uint32_t st_fail = 0x0A000001;
constexpr uint32_t st_invalid_handle = 0x0A000005;
constexpr uint32_t st_invalid_param = 0x0A000006;
constexpr uint32_t st_in_length = 0x0A000010;
constexpr uint32_t st_buffer_too_small = 0x0A000020;
constexpr uint32_t st_device_removed = 0x0A000023;
constexpr uint32_t st_pin_incorrect = 0x0A000024;
constexpr uint32_t st_pin_locked = 0x0A000025;
constexpr uint32_t st_not_logged_in = 0x0A00002D;
constexpr uint32_t st_not_opened = 0x0A000101;
constexpr uint32_t st_ext_refused = 0x0B000033;

constexpr uint32_t pin_admin = 0;
constexpr uint32_t pin_user = 1;
constexpr char default_user_pin[] = "12345678";
constexpr char default_admin_pin[] = "87654321";
constexpr char default_serial[] = "R5VT0001";
constexpr uint32_t default_max_tries = 6;

bytes make_bytes(size_t n, uint8_t first, uint8_t step = 1);
bytes from_hex(const std::string &hex);
std::string to_hex(const bytes &b);

// One cipher call through OpenSSL's EVP interface; empty iv means zeros.
bytes evp_crypt(const EVP_CIPHER *cipher, const bytes &key, const bytes &in, bool encrypt, bool pad,
                const bytes &iv = {});
// Three-key Triple DES, ECB, no padding; input must be whole blocks.
bytes tdes_ecb(const bytes &key24, const bytes &in, bool encrypt);
bytes sha1(const bytes &in);
// SM4-ECB of whole blocks (encrypt).
bytes sm4_ecb(const bytes &key16, const bytes &in);

// The token's "R5_KEY" after default personalisation: 00 01 ... 1F.
bytes default_main_key_file();
// The 24-byte main key the token makes from it (its first 24 bytes).
bytes default_main_key();

// A private bus directory exported as R5_VDEV_DIR while the object lives.
class private_bus {
public:
    private_bus();
    ~private_bus();
    const std::string &path() const { return bus_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    r5::test::temp_dir dir_;
    std::string bus_;
};

// Options for a token on bus with its own state and control socket.
r5::test::vtoken_options token_options(const private_bus &bus, const std::string &serial,
                                       const std::string &interfaces = "hid");

// The uids listed by QuibexFindDevice and QuibexGetUID.
std::vector<std::string> listed_uids();

// One command of the token's transcript, decoded from its hex line.
struct recorded_command {
    bytes raw;
    uint8_t cla() const { return raw.size() > 0 ? raw[0] : 0; }
    uint8_t ins() const { return raw.size() > 1 ? raw[1] : 0; }
    uint8_t p1() const { return raw.size() > 2 ? raw[2] : 0; }
    // The data field of an extended-length command (00 Lc Lc data [Le Le]).
    bytes data() const;
};
std::vector<recorded_command> transcript(r5::test::vtoken_process &token);
std::vector<recorded_command> with_ins(const std::vector<recorded_command> &all, uint8_t ins);

}  // namespace r5::apitest
