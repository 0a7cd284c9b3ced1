// The process as a whole: SIGTERM and SIGINT remove the sockets and exit 0,
// a socket left by a killed token is taken over on restart, the bus
// directory it makes or refuses, several connections work at once, and the
// link model paces the reports.
#include "token_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace r5::test {
namespace {

// lstat does not follow links, so a socket file or a dangling link counts as present; any lstat
// error counts as absent.
bool exists(const std::string &path) {
    struct stat sb {};
    return lstat(path.c_str(), &sb) == 0;
}

const bytes pin_info = apdu_ext(0x80, 0x14, 0, 1, {0x00, 0x01}, 3);

class lifecycle : public ::testing::TestWithParam<int> {};

TEST_P(lifecycle, stop_signal_removes_the_sockets_and_exits_zero) {
    temp_dir dir;
    vtoken_options o;
    o.bus_dir = dir.file("bus");
    o.state_file = dir.file("state");
    o.control_path = dir.file("ctl");
    o.interfaces = "hid,disk";
    vtoken_process vt(o);
    // The connection stays open so that the test can check the token closes it when it exits, and
    // does not leave the peer hanging.
    bus_client open_connection(vt.hid_path());
    ASSERT_TRUE(open_connection.connected());
    ASSERT_TRUE(exists(vt.hid_path()));
    ASSERT_TRUE(exists(vt.disk_path()));
    // The signal is sent directly; stop() then only collects the exit status, which must show a
    // normal exit with code 0.
    ASSERT_EQ(kill(vt.pid(), GetParam()), 0);
    int status = vt.stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The paths are rebuilt from the bus directory and the default serial, so the check does not
    // rely on the process object's own accessors after the exit.
    EXPECT_FALSE(exists(o.bus_dir + "/" + hid_socket_name("R5VT0001")));
    EXPECT_FALSE(exists(o.bus_dir + "/" + disk_socket_name("R5VT0001")));
    EXPECT_FALSE(exists(o.control_path));
    EXPECT_TRUE(open_connection.wait_closed(5000));
}

INSTANTIATE_TEST_SUITE_P(signals, lifecycle, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &case_info) { return case_info.param == SIGTERM ? "Term" : "Int"; });

TEST(process, restart_after_sigkill_takes_over_the_stale_socket) {
    vtoken_process vt;
    // After SIGKILL the token has no chance to remove its socket file, so restarting must replace
    // that stale file.
    vt.kill9();
    EXPECT_TRUE(exists(vt.hid_path()));  // left behind
    vt.start();
    wire_client w(vt.hid_path(), wire_kind::hid);
    EXPECT_EQ(hex(w.transmit(pin_info)), "0606019000");
}

TEST(process, a_second_token_with_the_same_serial_is_refused) {
    vtoken_process first;
    temp_dir dir;
    // A second token on the same bus with the default serial must exit 1 and name the conflict,
    // while the first token keeps answering.
    run_result r = run_vtoken({"--state", dir.file("state"), "--bus", first.bus_dir()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("in use"), std::string::npos) << r.output;
    wire_client w(first.hid_path(), wire_kind::hid);
    EXPECT_EQ(hex(w.transmit(pin_info)), "0606019000");
}

mode_t mode_of(const std::string &path) {
    struct stat sb {};
    // Keeps the permission bits together with setuid, setgid and sticky. A failed lstat gives 0,
    // which never equals an expected mode.
    return lstat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

TEST(bus_directory, a_missing_one_is_made_private_and_every_socket_is_private) {
    temp_dir dir;
    vtoken_options o;
    o.bus_dir = dir.file("bus");
    o.interfaces = "hid,disk";
    o.control_path = dir.file("ctl");
    // With umask 0, the modes checked below come from the token's own mkdir and chmod, not from
    // the test's umask. The old mask is restored once the token has started.
    const mode_t old_umask = umask(0);  // the child inherits it: nothing is masked
    vtoken_process vt(o);
    umask(old_umask);
    EXPECT_EQ(mode_of(o.bus_dir), 0700u);
    EXPECT_EQ(mode_of(vt.hid_path()), 0600u);
    EXPECT_EQ(mode_of(vt.disk_path()), 0600u);
    EXPECT_EQ(mode_of(o.control_path), 0600u);
}

TEST(bus_directory, an_existing_one_others_cannot_write_is_used_as_it_is) {
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    vtoken_options o;
    o.bus_dir = dir.path();
    vtoken_process vt(o);
    EXPECT_EQ(mode_of(dir.path()), 0755u);
    wire_client w(vt.hid_path(), wire_kind::hid);
    EXPECT_EQ(hex(w.transmit(pin_info)), "0606019000");
}

// Every row must make the token exit 1, mention the directory and give the row's reason, while
// leaving the directory's mode unchanged and creating no socket. The sticky row's message shows
// 777, without the sticky bit.
TEST(bus_directory, one_that_others_may_write_or_another_user_owns_is_refused) {
    struct row {
        const char *name;
        mode_t mode;
        uid_t owner;  // 0: root, else a uid no account uses
        const char *message;
    };
    const row rows[] = {
        {"world_writable", 0777, 0, "others may write to it (mode 777)"},
        {"sticky_world_writable", 01777, 0, "others may write to it (mode 777)"},
        {"group_writable", 0770, 0, "others may write to it (mode 770)"},
        {"other_owner", 0700, 4000123, "belongs to uid 4000123"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Giving the directory to another uid needs root, so that row is skipped and reported when
        // the test runs as an ordinary user.
        if (r.owner != 0 && geteuid() != 0) {
            std::printf("skipped %s: needs root to give the directory to another user\n", r.name);
            continue;
        }
        temp_dir dir;
        const std::string bus = dir.file("bus");
        ASSERT_EQ(mkdir(bus.c_str(), 0700), 0);
        ASSERT_EQ(chmod(bus.c_str(), r.mode), 0);
        if (r.owner != 0) {
            ASSERT_EQ(chown(bus.c_str(), r.owner, 0), 0);
        }
        run_result res = run_vtoken({"--state", dir.file("state"), "--bus", bus});
        EXPECT_EQ(res.exit_code, 1);
        EXPECT_NE(res.output.find("refusing the bus directory " + bus), std::string::npos) << res.output;
        EXPECT_NE(res.output.find(r.message), std::string::npos) << res.output;
        EXPECT_EQ(mode_of(bus), r.mode) << "left as it was";
        EXPECT_FALSE(exists(bus + "/" + hid_socket_name("R5VT0001")));
    }
}

TEST(bus_directory, none_given_is_an_error) {
    temp_dir dir;
    const char *env = getenv("R5_VDEV_DIR");
    // R5_VDEV_DIR is saved and unset so that the token sees no bus directory at all. It is put
    // back before the checks, so a failing check cannot leave the environment changed.
    const std::string kept = env != nullptr ? env : "";
    unsetenv("R5_VDEV_DIR");
    run_result res = run_vtoken({"--state", dir.file("state")});
    if (env != nullptr)
        setenv("R5_VDEV_DIR", kept.c_str(), 1);
    EXPECT_EQ(res.exit_code, 2);
    EXPECT_NE(res.output.find("no bus directory"), std::string::npos) << res.output;
    // The token must give up with exit code 2 before it creates the state file.
    EXPECT_FALSE(exists(dir.file("state")));
}

TEST(process, two_tokens_share_a_bus) {
    temp_dir bus;
    vtoken_options a;
    a.bus_dir = bus.path();
    a.serial = "TOKEN-A";
    // b copies a's bus directory, so both tokens put their sockets side by side and differ only in
    // serial and interfaces.
    vtoken_options b = a;
    b.serial = "TOKEN-B";
    b.interfaces = "disk";
    vtoken_process ta(a);
    vtoken_process tb(b);
    wire_client wa(ta.hid_path(), wire_kind::hid);
    wire_client wb(tb.disk_path(), wire_kind::disk);
    bytes ia = data_of(token_session(wa).get_dev_info());
    bytes ib = data_of(token_session(wb).get_dev_info());
    ASSERT_EQ(ia.size(), 226u);
    ASSERT_EQ(ib.size(), 226u);
    // The serial sits at offset 164 of the 226-byte device information as a NUL-terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&ia[164])), "TOKEN-A");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&ib[164])), "TOKEN-B");
}

TEST(process, many_connections_at_once_each_get_their_own_replies) {
    vtoken_options o;
    o.interfaces = "hid,disk";
    vtoken_process vt(o);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Six threads, with even ones on the HID socket and odd ones on the disk socket. Each thread
    // asks for 40 random blocks whose lengths run (t * 40 + i) % 300 + 1; for example t = 5, i =
    // 39 gives 240.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            wire_client w(t % 2 ? vt.disk_path() : vt.hid_path(), t % 2 ? wire_kind::disk : wire_kind::hid);
            token_session s(w);
            for (int i = 0; i < 40; ++i) {
                uint16_t n = static_cast<uint16_t>(1 + (t * 40 + i) % 300);
                bytes r = s.gen_random(n);
                // Failures are counted in an atomic and checked once after the join, instead of
                // being asserted inside the threads.
                if (sw_of(r) != 0x9000 || r.size() != n + 2u)
                    ++wrong;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(process, connections_are_bounded_and_freed_on_close) {
    vtoken_process vt;
    std::vector<std::unique_ptr<wire_client>> open;
    // Fills 64 connections and proves that each one is served. The 65th connection is accepted by
    // the kernel but must then be closed by the token.
    for (int i = 0; i < 64; ++i) {
        open.push_back(std::make_unique<wire_client>(vt.hid_path(), wire_kind::hid));
        ASSERT_EQ(hex(open.back()->transmit(pin_info)), "0606019000") << i;
    }
    bus_client extra(vt.hid_path());
    ASSERT_TRUE(extra.connected());  // accepted by the kernel, then closed
    EXPECT_TRUE(extra.wait_closed(5000));
    // Shrinking the vector destroys 54 clients. The loop below retries up to 100 times with a 1 s
    // timeout, because the freed places may take a moment to come back.
    open.resize(10);
    // Closed connections give their places back.
    for (int attempt = 0; attempt < 100; ++attempt) {
        wire_client w(vt.hid_path(), wire_kind::hid);
        bytes r = w.transmit(pin_info, 1000);
        if (!r.empty()) {
            EXPECT_EQ(hex(r), "0606019000");
            return;
        }
    }
    ADD_FAILURE() << "no place came free after closing connections";
}

TEST(process, link_model_paces_every_report) {
    vtoken_options o;
    o.report_interval_us = 300000;  // 0.3 s a report
    vtoken_process vt(o);
    wire_client w(vt.hid_path(), wire_kind::hid);
    ASSERT_TRUE(w.send_command(pin_info, w.next_seq()));
    bytes m;
    // The output report and the input report each take 0.3 s: nothing can
    // be there after 0.1 s.
    EXPECT_EQ(w.raw().receive(m, 100), recv_status::timeout);
    bytes f = w.read_reply_frame(10000);
    ASSERT_GE(f.size(), 28u);
    // Reply data starts after the 23-byte frame header.
    EXPECT_EQ(hex(bytes(f.begin() + 23, f.begin() + 28)), "0606019000");
}

}  // namespace
}  // namespace r5::test
