// The virtual token inside the process, behind the in-process back end:
// the device layer finds and drives it with the same classes, and gets the
// same bytes back, as from r5vtoken on the bus; its armed faults, unplugging
// and state file work as the program's do.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_manager.h"
#include "platform/backend_registry.h"
#include "platform/inproc_backend.h"
#include "vtoken/in_process.h"
#include "vtoken_process.h"

namespace r5 {
namespace {

using bytes = std::vector<uint8_t>;
using vtoken::interface_kind;

// Copies the characters of s as bytes, without a terminating zero.
bytes text_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// Commands whose replies depend on nothing but the token's default state:
// GetDevInfo, GetPinInfo (user), OpenApplication "QuibexR5", a 1000-byte
// ReadFile of R5_UserStorage (many chunks), and an unknown instruction.
std::vector<bytes> fixed_commands() {
    // The count 8 is the length of the application name that follows; two more bytes, 0 and 10,
    // close the command.
    bytes open_app = {0x80, 0x26, 0, 0, 0, 0, 8};
    for (uint8_t c : text_bytes("QuibexR5"))
        open_app.push_back(c);
    open_app.insert(open_app.end(), {0, 10});
    // The count 22 covers the eight bytes after it plus the 14-character file name. 0x03E8 is
    // 1000, the byte count, which appears again at the end.
    bytes read = {0x80, 0x38, 0, 0, 0, 0, 22, 0, 1, 0, 0, 0x03, 0xE8, 0, 14};
    for (uint8_t c : text_bytes("R5_UserStorage"))
        read.push_back(c);
    read.insert(read.end(), {0x03, 0xE8});
    // The read is the fourth command, index 3, which the long-read check relies on.
    return {
        {0x80, 0x04, 0, 0, 0, 0, 0}, {0x80, 0x14, 0, 1, 0, 0, 2, 0, 1, 0, 3}, open_app, read,
        {0x80, 0x7E, 0, 0},
    };
}

// What the device layer saw of the one token listed.
struct seen {
    // How many devices the refresh listed; 0 when nothing was found.
    size_t listed = 0;
    std::string path;
    std::string class_name;
    std::vector<bytes> replies;
};

// Lists devices, takes the first one, records its path and class, opens it and sends each fixed
// command. If nothing is listed or open fails, it returns with those fields still empty, so a
// failed run still compares unequal.
seen drive() {
    seen s;
    device_manager m;
    s.listed = m.refresh(device_filter_default);
    device_base *dev = m.get_device(0);
    if (dev == nullptr)
        return s;
    s.path = dev->get_path();
    s.class_name = dev->class_name();
    if (dev->open() != 0)
        return s;
    for (const bytes &cmd : fixed_commands()) {
        bytes reply(2048);
        size_t len = reply.size();
        const int rc = dev->transmit(cmd.data(), cmd.size(), reply.data(), &len);
        // A failed exchange is kept as an empty reply, so the two runs still line up by position.
        reply.resize(rc == 0 ? len : 0);
        s.replies.push_back(reply);
    }
    dev->close();
    return s;
}

struct kind_case {
    const char *name;  // as r5vtoken's --interfaces spells it
    interface_kind kind;
    const char *expected_class;
};

class SameClasses : public ::testing::TestWithParam<kind_case> {};

// Drives r5vtoken over the bus first and then the in-process token through the same device
// classes; both must list one device with the same path and class and give byte-identical replies.
TEST_P(SameClasses, OnTheBusAndInProcess) {
    const kind_case &c = GetParam();
    seen on_bus;
    {
        test::temp_dir dir("r5inproc");
        test::vtoken_options o;
        o.bus_dir = dir.file("bus");
        o.interfaces = c.name;
        test::vtoken_process token(o);
        ::setenv("R5_VDEV_DIR", o.bus_dir.c_str(), 1);
        on_bus = drive();
        ::unsetenv("R5_VDEV_DIR");
    }
    seen in_process;
    {
        auto backend = std::make_shared<platform::inproc_backend>();
        // The in-process backend is registered through backend_scope only within this block.
        platform::backend_scope scope({backend});
        vtoken::in_process_setup setup;
        setup.interfaces = {c.kind};
        vtoken::in_process_token token(backend, setup);
        in_process = drive();
    }
    EXPECT_EQ(on_bus.listed, 1u);
    EXPECT_EQ(on_bus.class_name, c.expected_class);
    EXPECT_EQ(in_process.listed, on_bus.listed);
    EXPECT_EQ(in_process.path, on_bus.path);
    EXPECT_EQ(in_process.class_name, on_bus.class_name);
    ASSERT_EQ(on_bus.replies.size(), fixed_commands().size());
    // 1002 is the 1000 bytes read plus the two status bytes.
    EXPECT_EQ(on_bus.replies[3].size(), 1002u);  // the long read came through whole
    EXPECT_EQ(in_process.replies, on_bus.replies);
}

// In the host build both hid and hid-feature map to device_winhid_ctrl_io; other builds have no
// hid-feature case, and hid maps to device_winhid_hs.
INSTANTIATE_TEST_SUITE_P(Kinds, SameClasses,
#ifdef R5_HOST_BUILD
                         ::testing::Values(kind_case{"hid", interface_kind::hid, "device_winhid_ctrl_io"},
                                           kind_case{"hid-feature", interface_kind::hid_feature,
                                                     "device_winhid_ctrl_io"},
                                           kind_case{"hid-whole", interface_kind::hid_whole, "device_winhid"},
                                           kind_case{"disk", interface_kind::disk, "device_winscsi"}),
#else
    ::testing::Values(kind_case{"hid", interface_kind::hid, "device_winhid_hs"},
                      kind_case{"hid-whole", interface_kind::hid_whole, "device_winhid"},
                      kind_case{"disk", interface_kind::disk, "device_winscsi"}),
#endif
                         [](const auto &i) {
                             // gtest names may hold only letters, digits and underscores, so each
                             // '-' becomes '_'.
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

class InProcessToken : public ::testing::Test {
protected:
    // Opens the token's interface of that kind through the manager.
    device_base *open_listed() {
        // The manager is kept in manager_ so the device it returns stays owned after this call; a
        // new refresh must list exactly one device.
        manager_ = std::make_unique<device_manager>();
        if (manager_->refresh(device_filter_default) != 1)
            return nullptr;
        device_base *dev = manager_->get_device(0);
        return dev != nullptr && dev->open() == 0 ? dev : nullptr;
    }
    // Returns transmit's code; on success reply holds the len bytes received, on failure it is
    // left empty.
    static int transmit(device_base *dev, const bytes &cmd, bytes *reply = nullptr) {
        bytes buf(2048);
        size_t len = buf.size();
        const int rc = dev->transmit(cmd.data(), cmd.size(), buf.data(), &len);
        if (reply != nullptr)
            reply->assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(rc == 0 ? len : 0));
        return rc;
    }

    // Declared before scope_ so it exists when the scope is built from it.
    std::shared_ptr<platform::inproc_backend> backend_ = std::make_shared<platform::inproc_backend>();
    platform::backend_scope scope_{{backend_}};
    std::unique_ptr<device_manager> manager_;
};

// GetPinInfo for the user, the same command as in fixed_commands.
const bytes pin_info = {0x80, 0x14, 0, 1, 0, 0, 2, 0, 1, 0, 3};
// The reply the token's default state gives to pin_info, status included.
const bytes pin_info_reply = {6, 6, 1, 0x90, 0x00};

TEST_F(InProcessToken, ArmedFaultsActOnTheNextReplies) {
    for (interface_kind kind : {interface_kind::hid_whole, interface_kind::disk}) {
        SCOPED_TRACE(kind == interface_kind::disk ? "disk" : "hid");
        vtoken::in_process_setup setup;
        setup.interfaces = {kind};
        vtoken::in_process_token token(backend_, setup);
        device_base *dev = open_listed();
        ASSERT_NE(dev, nullptr);
        // A 100 ms limit makes each dropped or corrupt reply fail quickly.
        dev->set_timeout(100);
        bytes reply;

        // One dropped reply fails that exchange with 2, and the next one succeeds again.
        token.faults().set_drop(1);
        EXPECT_EQ(transmit(dev, pin_info), 2);
        ASSERT_EQ(transmit(dev, pin_info, &reply), 0);
        EXPECT_EQ(reply, pin_info_reply);

        // One corrupted reply is also reported as 2.
        token.faults().set_corrupt(1);
        EXPECT_EQ(transmit(dev, pin_info), 2);

        // Held back past the host's wait: a time-out, and the late reply
        // does not pass for the next command's.
        token.faults().set_delay(300);
        EXPECT_EQ(transmit(dev, pin_info), 2);
        // The unknown instruction must get its own 0x6D 0x00 reply, not the pin_info reply that
        // arrived late.
        ASSERT_EQ(transmit(dev, {0x80, 0x7E, 0, 0}, &reply), 0);
        EXPECT_EQ(reply, (bytes{0x6D, 0x00}));

        // Held back within the wait: it arrives.
        dev->set_timeout(2000);
        token.faults().set_delay(50);
        ASSERT_EQ(transmit(dev, pin_info, &reply), 0);
        EXPECT_EQ(reply, pin_info_reply);

        // The stale-frame fault is exercised only on the HID interfaces.
        if (kind != interface_kind::disk) {
            token.faults().set_stale(1);  // a frame with an older number comes first
            ASSERT_EQ(transmit(dev, pin_info, &reply), 0);
            EXPECT_EQ(reply, pin_info_reply);
        }
        dev->close();
    }
}

TEST_F(InProcessToken, UnpluggedTokenFailsUntilPluggedAgain) {
    vtoken::in_process_setup setup;
    setup.interfaces = {interface_kind::hid, interface_kind::disk};
    vtoken::in_process_token token(backend_, setup);
    // Each interface is listed under the token's path for that kind, once.
    EXPECT_EQ(backend_->hid_paths(), std::vector<std::string>{token.path(interface_kind::hid)});
    EXPECT_EQ(backend_->disk_paths(), std::vector<std::string>{token.path(interface_kind::disk)});
    device_manager m;
    ASSERT_EQ(m.refresh(device_filter_default), 2u);
    device_base *hid = m.get_device(0);
    ASSERT_EQ(hid->open(), 0);
    ASSERT_EQ(transmit(hid, pin_info), 0);

    token.unplug();
    // After the unplug, traffic and reopening fail and a refresh lists nothing.
    EXPECT_NE(transmit(hid, pin_info), 0);
    EXPECT_NE(hid->open(), 0);
    EXPECT_EQ(m.refresh(device_filter_default), 0u);

    token.plug();
    // Once plugged again both interfaces are listed, and the same device object opens and answers
    // as before.
    EXPECT_EQ(m.refresh(device_filter_default), 2u);
    ASSERT_EQ(hid->open(), 0);
    bytes reply;
    ASSERT_EQ(transmit(hid, pin_info, &reply), 0);
    EXPECT_EQ(reply, pin_info_reply);
}

TEST_F(InProcessToken, AnUnplugInPlaceOfAReplyEndsTheTokensSession) {
    for (interface_kind kind : {interface_kind::hid, interface_kind::disk}) {
        SCOPED_TRACE(kind == interface_kind::disk ? "disk" : "hid");
        vtoken::in_process_setup setup;
        setup.interfaces = {kind};
        vtoken::in_process_token token(backend_, setup);
        device_base *dev = open_listed();
        ASSERT_NE(dev, nullptr);
        // Arms an unplug in place of a reply.
        ASSERT_TRUE(token.faults().aim(1, vtoken::fault_kind::unplug, 1));
        EXPECT_NE(transmit(dev, pin_info), 0);
        // Both path lists are empty, so the token's whole session ended, not just the interface in
        // use.
        EXPECT_TRUE(backend_->hid_paths().empty());
        EXPECT_TRUE(backend_->disk_paths().empty());
        EXPECT_NE(dev->open(), 0);
        token.plug();
        ASSERT_EQ(dev->open(), 0);
        bytes reply;
        ASSERT_EQ(transmit(dev, pin_info, &reply), 0);
        EXPECT_EQ(reply, pin_info_reply);
        dev->close();
    }
}

TEST_F(InProcessToken, StateFileIsWrittenAndLoaded) {
    test::temp_dir dir("r5inproc");
    vtoken::in_process_setup first;
    // The serial shows up in lower case as the last part of the HID path.
    first.person.serial = "INPROC01";
    first.state_file = dir.file("state");
    {
        vtoken::in_process_token token(backend_, first);
        EXPECT_EQ(token.path(interface_kind::hid), "hid#vid_7d3e&pid_4e9d#inproc01");
    }
    // With default personalisation the serial loaded from the state file gives the same path.
    vtoken::in_process_setup again;  // default personalisation: the file wins
    again.state_file = first.state_file;
    vtoken::in_process_token token(backend_, again);
    EXPECT_EQ(token.path(interface_kind::hid), "hid#vid_7d3e&pid_4e9d#inproc01");

    vtoken::in_process_setup foreign;
    foreign.state_file = dir.file("not-a-state");
    FILE *f = std::fopen(foreign.state_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("something else\n", f);
    std::fclose(f);
    // A file that is not a state file makes the constructor throw std::runtime_error.
    EXPECT_THROW(vtoken::in_process_token(backend_, foreign), std::runtime_error);
}

}  // namespace
}  // namespace r5
