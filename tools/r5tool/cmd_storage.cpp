// read, write: the user and the secure storage areas.
#include <cstdint>

#include "commands.h"
#include "failure.h"
#include "pin_source.h"
#include "quibex_api.h"
#include "report.h"
#include "token_session.h"

namespace r5tool {

namespace {

// Largest read r5tool asks for at once (the areas are a few KiB).
constexpr uint32_t max_read = 1u << 20;

enum class area { user, secure, secure_raw };

using read_fn = uint32_t (*)(void *, uint32_t, unsigned char *, uint32_t *);
using write_fn = uint32_t (*)(void *, uint32_t, const unsigned char *, uint32_t);

area area_of(const invocation &inv) {
    const std::string &name = inv.arguments.at(0);
    bool admin = inv.flag("admin");
    if (name == "user") {
        if (admin)
            throw usage_error("--admin applies to the secure area only");
        return area::user;
    }
    if (name == "secure")
        return admin ? area::secure_raw : area::secure;
    throw usage_error("the area is \"user\" or \"secure\", not \"" + name + "\"");
}

const char *area_name(area a) { return a == area::user ? "user storage" : "secure storage"; }

read_fn reader(area a) {
    switch (a) {
    case area::user: return QuibexReadUserStorage;
    case area::secure: return QuibexReadSecureStorage;
    case area::secure_raw: return QuibexReadSecureStorageByAdmin;
    }
    return QuibexReadUserStorage;
}

write_fn writer(area a) {
    switch (a) {
    case area::user: return QuibexWriteUserStorage;
    case area::secure: return QuibexWriteSecureStorage;
    case area::secure_raw: return QuibexWriteSecureStorageByAdmin;
    }
    return QuibexWriteUserStorage;
}

// The session for an area: the user area is read without a PIN; every
// other access takes the PIN the area's rights ask for.
struct area_session {
    std::string uid;
    secret pin;
    login how = login::none;
};

area_session prepare(const invocation &inv, area a, bool writing) {
    area_session s;
    s.uid = choose_token(inv);
    if (a == area::secure_raw) {
        s.how = login::admin;
        s.pin = read_pin(inv, pin_kind::admin);
    } else if (a == area::secure || writing) {
        s.how = login::user;
        s.pin = read_pin(inv, pin_kind::user);
    }
    return s;
}

// The bytes between offset and the end of the area.
uint32_t room_from(const token_session &s, area a, uint32_t offset) {
    uint32_t room = 0;
    uint32_t st = reader(a)(s.handle(), offset, nullptr, &room);
    if (st != QUIBEX_OK)
        throw failure(st, std::string("cannot read the size of the ") + area_name(a) + " at offset " +
                              std::to_string(offset));
    return room;
}

}  // namespace

int run_read(const invocation &inv) {
    area a = area_of(inv);
    uint32_t offset = inv.number("offset", 0, 0, UINT32_MAX);
    bool length_given = inv.value("length") != nullptr;
    uint32_t length = inv.number("length", 0, 0, max_read);
    std::string target = inv.value_or("output", "-");
    data_format f =
        inv.value("format") ? parse_format(*inv.value("format"), "format") : default_format(target);
    inv.out->check_data_target(target, f);
    inv.check_one_stdin("");
    area_session prep = prepare(inv, a, false);
    token_session s(prep.uid, prep.how, &prep.pin);
    uint32_t room = room_from(s, a, offset);
    if (!length_given) {
        if (room > max_read)
            throw failure(exit_failed, std::string("the ") + area_name(a) + " holds more than " +
                                           std::to_string(max_read) +
                                           " bytes from the offset: give --length");
        length = room;
    }
    bytes data(length);
    uint32_t got = length;
    if (length != 0) {
        uint32_t st = reader(a)(s.handle(), offset, data.data(), &got);
        if (st != QUIBEX_OK)
            throw failure(st, std::string("cannot read the ") + area_name(a));
    }
    data.resize(got <= length ? got : length);
    inv.out->json_only("offset", offset);
    inv.out->data(data, target, f);
    return exit_ok;
}

int run_write(const invocation &inv) {
    area a = area_of(inv);
    uint32_t offset = inv.number("offset", 0, 0, UINT32_MAX);
    std::string source = inv.value_or("input", "-");
    data_format f =
        inv.value("format") ? parse_format(*inv.value("format"), "format") : default_format(source);
    inv.check_one_stdin(source);
    bytes data = read_data(source, f, "the data");

    area_session prep = prepare(inv, a, true);
    token_session s(prep.uid, prep.how, &prep.pin);
    uint32_t room = room_from(s, a, offset);
    if (data.size() > room)
        throw failure(exit_bad_data, std::to_string(data.size()) + " bytes do not fit the " + area_name(a) +
                                         " at offset " + std::to_string(offset) + " (" +
                                         std::to_string(room) + " bytes left); nothing was written");
    const unsigned char nothing = 0;
    uint32_t st = writer(a)(s.handle(), offset, data.empty() ? &nothing : data.data(),
                            static_cast<uint32_t>(data.size()));
    if (st != QUIBEX_OK)
        throw failure(st, std::string("cannot write the ") + area_name(a));
    inv.out->note("wrote " + std::to_string(data.size()) + " bytes at offset " + std::to_string(offset));
    inv.out->json_only("written", static_cast<Json::UInt64>(data.size()));
    inv.out->json_only("offset", offset);
    return exit_ok;
}

}  // namespace r5tool
