#include "api_support.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "quibex_api.h"

namespace r5::apitest {

bytes make_bytes(size_t n, uint8_t first, uint8_t step) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i * step);
    return b;
}

bytes from_hex(const std::string &hex) {
    bytes out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

std::string to_hex(const bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

bytes evp_crypt(const EVP_CIPHER *cipher, const bytes &key, const bytes &in, bool encrypt, bool pad,
                const bytes &iv_in) {
    if (cipher == nullptr)
        throw std::runtime_error("cipher not available in OpenSSL");
    bytes iv = iv_in;
    iv.resize(16, 0);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        throw std::runtime_error("EVP_CipherInit_ex failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        throw std::runtime_error("EVP cipher failed");
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

bytes tdes_ecb(const bytes &key24, const bytes &in, bool encrypt) {
    return evp_crypt(EVP_des_ede3_ecb(), key24, in, encrypt, false);
}

bytes sha1(const bytes &in) {
    bytes out(SHA_DIGEST_LENGTH);
    SHA1(in.data(), in.size(), out.data());
    return out;
}

bytes sm4_ecb(const bytes &key16, const bytes &in) {
    return evp_crypt(EVP_sm4_ecb(), key16, in, true, false);
}

bytes default_main_key_file() { return make_bytes(32, 0x00); }

bytes default_main_key() { return make_bytes(24, 0x00); }

private_bus::private_bus() : dir_("r5api") {
    bus_ = dir_.file("bus");
    if (mkdir(bus_.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make the bus directory");
    setenv("R5_VDEV_DIR", bus_.c_str(), 1);
}

private_bus::~private_bus() { unsetenv("R5_VDEV_DIR"); }

r5::test::vtoken_options token_options(const private_bus &bus, const std::string &serial,
                                       const std::string &interfaces) {
    r5::test::vtoken_options opts;
    opts.bus_dir = bus.path();
    opts.state_file = bus.file("state-" + serial);
    opts.control_path = bus.file("control-" + serial + ".sock");
    opts.serial = serial;
    opts.interfaces = interfaces;
    return opts;
}

std::vector<std::string> listed_uids() {
    std::vector<std::string> uids;
    uint32_t count = 0;
    if (QuibexFindDevice(&count) != st_ok)
        return uids;
    for (uint32_t i = 1; i <= count; ++i) {
        char uid[64] = {};
        if (QuibexGetUID(static_cast<int32_t>(i), uid) == st_ok)
            uids.emplace_back(uid);
    }
    return uids;
}

bytes recorded_command::data() const {
    // CLA INS P1 P2 00 Lc(2) data [Le(2)]
    if (raw.size() < 7 || raw[4] != 0)
        return {};
    size_t lc = static_cast<size_t>(raw[5]) << 8 | raw[6];
    if (raw.size() < 7 + lc)
        return {};
    return bytes(raw.begin() + 7, raw.begin() + 7 + static_cast<long>(lc));
}

namespace {

// The transcript dump spans many lines and ends with the line "end", so it
// is read here rather than through the one-line control helper.
std::string transcript_dump(const std::string &control_path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (control_path.size() >= sizeof addr.sun_path) {
        close(fd);
        throw std::runtime_error("control path too long");
    }
    std::memcpy(addr.sun_path, control_path.c_str(), control_path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        send(fd, "transcript\n", 11, MSG_NOSIGNAL) != 11) {
        close(fd);
        throw std::runtime_error("cannot reach the control socket");
    }
    std::string answer;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
        if (answer == "end\n" || (answer.size() >= 5 && answer.compare(answer.size() - 5, 5, "\nend\n") == 0))
            break;
    }
    close(fd);
    return answer;
}

}  // namespace

std::vector<recorded_command> transcript(r5::test::vtoken_process &token) {
    std::string dump = transcript_dump(token.options().control_path);
    std::vector<recorded_command> all;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "end" || line.rfind("error", 0) == 0)
            continue;
        recorded_command cmd;
        cmd.raw = from_hex(line);
        if (!cmd.raw.empty())
            all.push_back(cmd);
    }
    return all;
}

std::vector<recorded_command> with_ins(const std::vector<recorded_command> &all, uint8_t ins) {
    std::vector<recorded_command> out;
    for (const auto &cmd : all)
        if (cmd.ins() == ins)
            out.push_back(cmd);
    return out;
}

}  // namespace r5::apitest
