// The registry of back ends: scopes replace and restore the set in effect,
// discovery asks every back end in order and lists a path once, an open or
// a capability query goes to the first back end that knows the path, and
// the I/O service goes to the first back end that carries it.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/backend_registry.h"
#include "platform/hid_port.h"
#include "platform/inproc_backend.h"
#include "platform/scsi_port.h"

namespace r5::platform {
namespace {

const std::vector<std::string> hid_match = {"vid_7d3e"};

// A HID interface that answers nothing and reports the given output length.
inproc_hid_interface quiet_hid(uint16_t output_len) {
    inproc_hid_interface i;
    i.caps = [output_len] { return hid_lengths(output_len, output_len, 0); };
    i.connect = [] {
        inproc_hid_handle h;
        h.write = [](const uint8_t *, size_t, std::vector<report_bytes> *) { return io_result::ok; };
        return h;
    };
    return i;
}

inproc_disk_interface quiet_disk() {
    inproc_disk_interface d;
    d.connect = [] {
        return [](const uint8_t *, size_t, scsi_direction, uint8_t *, size_t, uint32_t) {
            scsi_result r;
            r.io = io_result::ok;
            return r;
        };
    };
    return d;
}

// A back end whose every open and capability query fails with one error.
class refusing_backend final : public device_backend {
public:
    explicit refusing_backend(int error) : error_(error) {}
    const char *name() const override { return "refusing"; }
    std::vector<std::string> hid_paths() override { return {"hid#vid_7d3e&pid_4e9d#shared"}; }
    std::unique_ptr<hid_port> open_hid(const std::string &, int *error) override {
        ++asked;
        *error = error_;
        return nullptr;
    }
    int hid_capabilities(const std::string &, hid_report_lengths *) override {
        ++asked;
        return error_;
    }
    int asked = 0;

private:
    int error_;
};

TEST(BackendRegistry, ScopesReplaceTheSetAndRestoreIt) {
    const size_t defaults = current_backends().size();
    auto a = std::make_shared<inproc_backend>();
    auto b = std::make_shared<inproc_backend>();
    {
        backend_scope outer({a});
        EXPECT_EQ(current_backends(), backend_list{a});
        {
            backend_scope inner({b, a});
            EXPECT_EQ(current_backends(), (backend_list{b, a}));
        }
        EXPECT_EQ(current_backends(), backend_list{a});
    }
    EXPECT_EQ(current_backends().size(), defaults);
    EXPECT_NE(current_backends()[0], a);
}

TEST(BackendRegistry, DiscoveryAsksEveryBackEndInOrderAndListsAPathOnce) {
    auto first = std::make_shared<inproc_backend>();
    auto second = std::make_shared<inproc_backend>();
    first->add_hid("hid#vid_7d3e&pid_4e9d#b", quiet_hid(65));
    first->add_hid("hid#vid_9999&pid_0001#x", quiet_hid(65));
    second->add_hid("hid#vid_7d3e&pid_4e9d#a", quiet_hid(65));
    second->add_hid("hid#vid_7d3e&pid_4e9d#b", quiet_hid(1093));  // shadowed by the first
    first->add_disk("usbstor#disk&ven_a&prod_r5&rev_1#1", quiet_disk());
    second->add_disk("usbstor#disk&ven_a&prod_r5&rev_1#1", quiet_disk());
    second->add_disk("usbstor#disk&ven_a&prod_zz&rev_1#2", quiet_disk());
    backend_scope scope({first, second});

    EXPECT_EQ(enumerate_hid(hid_match, 32),
              (std::vector<std::string>{"hid#vid_7d3e&pid_4e9d#b", "hid#vid_7d3e&pid_4e9d#a"}));
    EXPECT_EQ(enumerate_hid(hid_match, 1), (std::vector<std::string>{"hid#vid_7d3e&pid_4e9d#b"}));
    EXPECT_TRUE(enumerate_hid({}, 32).empty());
    EXPECT_EQ(enumerate_disks("r5", 32), (std::vector<std::string>{"usbstor#disk&ven_a&prod_r5&rev_1#1"}));
    EXPECT_TRUE(enumerate_disks("", 32).empty());
    // The shadowed path is the first back end's: its report length.
    EXPECT_EQ(hid_output_report_length("hid#vid_7d3e&pid_4e9d#b"), 65);
    EXPECT_EQ(hid_output_report_length("hid#vid_7d3e&pid_4e9d#a"), 65);
}

TEST(BackendRegistry, OpenGoesToTheFirstBackEndThatKnowsThePath) {
    const std::string shared = "hid#vid_7d3e&pid_4e9d#shared";
    struct row {
        const char *name;
        int first_error;
        bool opened;
        int error;
        int caps;
    };
    const row rows[] = {
        // "Not mine": the next back end is asked and has it.
        {"not_mine_goes_on", ENOENT, true, 0, 65},
        // Any other error is the answer: the path is not tried elsewhere.
        {"refused_stops", EACCES, false, EACCES, -1},
        {"no_answer_stops", EIO, false, EIO, -2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto first = std::make_shared<refusing_backend>(r.first_error);
        auto second = std::make_shared<inproc_backend>();
        second->add_hid(shared, quiet_hid(65));
        backend_scope scope({first, second});
        int error = 0;
        std::unique_ptr<hid_port> port = open_hid(shared, &error);
        EXPECT_EQ(port != nullptr, r.opened);
        if (!r.opened) {
            EXPECT_EQ(error, r.error);
        }
        EXPECT_EQ(second->opens(shared), r.opened ? 1u : 0u);
        EXPECT_EQ(hid_output_report_length(shared), r.caps);
        EXPECT_EQ(first->asked, 2);
    }
}

TEST(BackendRegistry, UnknownPathsAreRefusedByEveryKind) {
    auto only = std::make_shared<inproc_backend>();
    only->add_hid("hid#vid_7d3e&pid_4e9d#h", quiet_hid(65));
    only->add_disk("usbstor#disk&ven_a&prod_r5&rev_1#d", quiet_disk());
    backend_scope scope({only});
    int error = 0;
    EXPECT_EQ(open_scsi("hid#vid_7d3e&pid_4e9d#h", &error), nullptr);  // a HID path is no disk
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(open_hid("usbstor#disk&ven_a&prod_r5&rev_1#d", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(hid_output_report_length("usbstor#disk&ven_a&prod_r5&rev_1#d"), -1);
    EXPECT_NE(open_scsi("usbstor#disk&ven_a&prod_r5&rev_1#d", &error), nullptr);
}

TEST(BackendRegistry, TheServiceGoesToTheFirstBackEndThatCarriesIt) {
    auto without = std::make_shared<inproc_backend>();
    auto with = std::make_shared<inproc_backend>();
    int calls = 0;
    with->set_io_service([&calls](uint8_t *msg, size_t size) {
        ++calls;
        msg[size - 1] = 0x5A;
        return service_call_result::ok;
    });
    uint8_t msg[16] = {};
    {
        backend_scope scope({without});
        EXPECT_EQ(call_io_service(msg, sizeof msg), service_call_result::absent);
    }
    {
        backend_scope scope({without, with});
        EXPECT_EQ(call_io_service(msg, sizeof msg), service_call_result::ok);
        EXPECT_EQ(msg[15], 0x5A);
    }
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace r5::platform
