// Start-up of the running program: port texts, one instance per port text,
// listener failures and clean ends on signals.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "plugin_process.h"
#include "vtoken_process.h"

using namespace r5::test;

namespace {

// Request for the version function, sent by listening() to probe whether a listener is up.
const char version_request[] = "{\"function\":\"QuibexGetVersion\"}";
// The exact styled reply text, including indentation and the final newline; listening() and the
// TLS checks compare against it byte for byte.
const char version_reply[] = "{\n   \"errorCode\" : 0,\n   \"function\" : \"QuibexGetVersion\",\n   "
                             "\"outData\" : \"1.0.0.0\",\n   \"rtn\" : 0\n}\n";

// Each test gets its own temporary directory, which options() uses as the working, bus and output
// directory unless a test overrides one.
struct startup : ::testing::Test {
    temp_dir dir{"r5plugin"};

    plugin_options options(std::vector<std::string> args) {
        plugin_options o;
        o.args = std::move(args);
        o.work_dir = dir.path();
        o.bus_dir = dir.path();
        o.output_dir = dir.path();
        return o;
    }

    // True only when the plain port answers with exactly version_reply, so a port held by some
    // other program does not count as up.
    static bool listening(int port) { return post_json(port, version_request) == version_reply; }
};

// Tries to bind a new socket to the loopback port. SO_REUSEADDR keeps a port that only has
// connections lingering in TIME_WAIT from counting as busy. A failed bind means a live socket
// holds the port.
bool port_busy(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool busy = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0;
    ::close(fd);
    return busy;
}

}  // namespace

// The fixed defaults share ports, so they are run one after the other here.
TEST_F(startup, DefaultPortTexts) {
    // Another program on one of the default ports would make the rows fail for reasons outside the
    // test, so the test is skipped instead.
    if (port_busy(51111) || port_busy(51121) || port_busy(51235) || port_busy(51245))
        GTEST_SKIP() << "a default port is taken on this machine";
    // One run per row: the given arguments and the expected plain and TLS ports. In every row the
    // TLS port is the plain port plus 10.
    struct row {
        std::vector<std::string> args;
        int plain;
        int tls;
    } rows[] = {
        {{}, 51111, 51121},
        {{"80"}, 51111, 51121},
        {{"800"}, 51235, 51245},
    };
    for (const auto &r : rows) {
        temp_dir out("r5plugin");  // fresh output files for each run
        plugin_options o = options(r.args);
        o.output_dir = out.path();
        plugin_process p(o);
        // The TLS line is printed second, so once it appears both listeners are up and the checks
        // below do not race the start-up.
        ASSERT_TRUE(p.wait_for_output("Starting qPlugin: " + std::to_string(r.tls) + "\n")) << p.err();
        // Standard output must hold exactly the two start lines, plain first, and nothing else.
        EXPECT_EQ(p.out(), "Starting qPlugin: " + std::to_string(r.plain) +
                               "\nStarting qPlugin: " + std::to_string(r.tls) + "\n");
        EXPECT_TRUE(listening(r.plain)) << p.err() << p.out();
        EXPECT_EQ(post_json_tls(r.tls, version_request).body, version_reply);
        // The instance name ends in the port text as given ("800" stays
        // "800" although the listeners use the supervisor's default).
        if (!r.args.empty() && r.args[0] == "800") {
            // Started while p still runs, a second "800" instance sees the same instance name and
            // leaves quietly with code 0.
            temp_dir other("r5plugin");
            plugin_options second_options = options({"800"});
            second_options.output_dir = other.path();
            plugin_process second(second_options);
            EXPECT_EQ(second.wait_exit(), 0);
            EXPECT_EQ(second.out() + second.err(), "");
        }
        // SIGTERM must end each run with code 0 before the next row reuses the same default ports.
        EXPECT_EQ(p.signal_and_wait(SIGTERM), 0);
    }
}

TEST_F(startup, FourCharacterPortAndItsSecurePort) {
    // Port from 2000 to 9990, so the port text has four characters; the TLS listener is expected
    // 10 above it.
    int port = pick_port_pair(2000, 9990);
    plugin_process p(options({std::to_string(port)}));
    // No trailing newline here, so a prefix of the TLS start line is enough.
    ASSERT_TRUE(p.wait_for_output("Starting qPlugin: " + std::to_string(port + 10))) << p.err();
    std::string path = "qPlugin path: ";
    std::string err = p.err();
    // The first line of standard error is a path line, and a second one appears later: one per
    // listener.
    EXPECT_EQ(err.find(path), 0u) << err;
    EXPECT_NE(err.find(path, 1), std::string::npos) << "each listener names the directory";
    // The certificate reported is the test certificate passed in through the options.
    EXPECT_NE(err.find("SSL cert: " + test_certificate() + "\n"), std::string::npos) << err;
    EXPECT_TRUE(listening(port));
    http_response tls = post_json_tls(port + 10, version_request);
    ASSERT_TRUE(tls.ok);
    EXPECT_EQ(tls.body, version_reply);
    // The TLS reply allows any origin.
    EXPECT_EQ(tls.headers["access-control-allow-origin"], "*");
    // SIGINT also ends the program with code 0.
    EXPECT_EQ(p.signal_and_wait(SIGINT), 0);
}

// A 16-digit port text, a 20-digit one and two arguments are each refused. The program exits with
// 1, prints a message starting with its name on standard error and prints nothing on standard
// output.
TEST_F(startup, RefusedCommandLines) {
    struct row {
        std::vector<std::string> args;
    } rows[] = {
        {{"1234567890123456"}},
        {{"12345678901234567890"}},
        {{"8080", "8081"}},
    };
    for (const auto &r : rows) {
        temp_dir out("r5plugin");
        plugin_options o = options(r.args);
        o.output_dir = out.path();
        plugin_process p(o);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_NE(p.err().find("R5Plugind32: "), std::string::npos);
        EXPECT_EQ(p.out(), "");
    }
}

// Same port text means same instance: the second copy exits 0 with no output and leaves the first
// one serving.
TEST_F(startup, SecondInstanceOfAPortTextExitsSilently) {
    int port = pick_port_pair();
    plugin_process first(options({std::to_string(port)}));
    ASSERT_TRUE(first.wait_for_output("Starting qPlugin: " + std::to_string(port) + "\n")) << first.err();

    temp_dir other("r5plugin");
    plugin_options o = options({std::to_string(port)});
    o.output_dir = other.path();
    plugin_process second(o);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err(), "");
    // The first instance must still run and answer after the second has gone.
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(listening(port));

    // A different port text is another instance.
    int port2 = pick_port_pair();
    temp_dir third_dir("r5plugin");
    plugin_options o3 = options({std::to_string(port2)});
    o3.output_dir = third_dir.path();
    plugin_process third(o3);
    ASSERT_TRUE(third.wait_for_output("Starting qPlugin: " + std::to_string(port2) + "\n")) << third.err();
    EXPECT_TRUE(listening(port2));
    EXPECT_EQ(third.signal_and_wait(SIGTERM), 0);
    EXPECT_EQ(first.signal_and_wait(SIGTERM), 0);
}

// The binary is copied into the test directory so that the certificate "beside the program" is
// dir/https_ssl.dat, which does not exist.
TEST_F(startup, MissingCertificateEndsTheProgramAfterThePlainListener) {
    // A copy of the program in a directory without https_ssl.dat.
    std::string copy = dir.file("R5Plugind32");
    {
        std::ifstream in(plugind_binary(), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    // A file written by ofstream has no execute bit, so without this chmod the copy could not be
    // started.
    ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
    int port = pick_port_pair();
    plugin_options o = options({std::to_string(port)});
    o.binary = copy;
    o.cert_file.clear();  // the file beside the program
    plugin_process p(o);
    // Exit is awaited for up to 30 s. Code 1 is expected, after the plain listener has already
    // started.
    EXPECT_EQ(p.wait_exit(30000), 1);
    EXPECT_EQ(p.out(), "Starting qPlugin: " + std::to_string(port) + "\n");
    std::string err = p.err();
    // Both listeners report the directory before the certificate load fails. Only this prefix is
    // compared, because the error detail that follows is not fixed.
    std::string expected_start = "qPlugin path: " + dir.path() + "\nqPlugin path: " + dir.path() +
                                 "\nSSL cert: " + dir.path() + "/https_ssl.dat\nError loading SSL cert: ";
    EXPECT_EQ(err.compare(0, expected_start.size(), expected_start), 0) << err;

    // A certificate named in R5_CERT_FILE that is not there: the same end.
    temp_dir out("r5plugin");
    int port2 = pick_port_pair();
    plugin_options named = options({std::to_string(port2)});
    named.output_dir = out.path();
    // R5_CERT_FILE names a file that is absent; the failure is the same as for the missing
    // default.
    named.cert_file = dir.file("none.pem");
    plugin_process q(named);
    EXPECT_EQ(q.wait_exit(30000), 1);
    EXPECT_NE(q.err().find("SSL cert: " + dir.file("none.pem") + "\nError loading SSL cert: "),
              std::string::npos)
        << q.err();
}

TEST_F(startup, BadCertificateFileEndsTheProgram) {
    std::string copy = dir.file("R5Plugind32");
    {
        std::ifstream in(plugind_binary(), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
        // The file has PEM markers but no valid content. It is written inside the block so it is
        // flushed and closed before the program reads it.
        std::ofstream cert(dir.file("https_ssl.dat"));
        cert << "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
    }
    ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
    int port = pick_port_pair();
    plugin_options o = options({std::to_string(port)});
    o.binary = copy;
    o.cert_file.clear();  // the file beside the program
    plugin_process p(o);
    EXPECT_EQ(p.wait_exit(30000), 1);
    EXPECT_NE(p.err().find("Error loading SSL cert: "), std::string::npos) << p.err();
}

TEST_F(startup, ExplicitAddressAndTheShortSecurePort) {
    // "127.0.0.1:PORT": the secure port text is "137", too short, so the
    // TLS listener cannot bind and the program ends with code 1.
    int port = pick_port_pair();
    std::string text = "127.0.0.1:" + std::to_string(port);
    plugin_process p(options({text}));
    // The plain listener's start line repeats the address text exactly as given.
    ASSERT_TRUE(p.wait_for_output("Starting qPlugin: " + text + "\n")) << p.err();
    EXPECT_EQ(p.wait_exit(30000), 1);
    // The text after "qPlugin " is empty here, unlike the port-in-use message below.
    EXPECT_NE(p.err().find("Error starting qPlugin \n"), std::string::npos) << p.err();
}

TEST_F(startup, PortInUseEndsTheProgram) {
    int port = pick_port_pair();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The test binds and listens on the loopback port first, so the program's own bind fails.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    plugin_process p(options({std::to_string(port)}));
    // The socket is closed only after the program has exited, so the port stays taken for the
    // whole run.
    EXPECT_EQ(p.wait_exit(), 1);
    ::close(fd);
    EXPECT_NE(p.err().find("Error starting qPlugin " + std::to_string(port) + "\n"), std::string::npos)
        << p.err();
    // No listener started, so no start line was printed.
    EXPECT_EQ(p.out(), "");
}

TEST_F(startup, BarePortListensOnLoopbackOnly) {
    // Find an address of this machine other than loopback.
    std::string other;
    ifaddrs *list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (ifaddrs *it = list; it; it = it->ifa_next) {
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(it->ifa_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) {
                char buf[INET_ADDRSTRLEN];
                other = ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
                break;
            }
        }
    }
    ::freeifaddrs(list);
    if (other.empty())
        GTEST_SKIP() << "no address other than loopback";

    int port = pick_port_pair();
    plugin_process p(options({std::to_string(port)}));
    ASSERT_TRUE(p.wait_for_output("Starting qPlugin: " + std::to_string(port) + "\n")) << p.err();
    EXPECT_TRUE(listening(port));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::inet_pton(AF_INET, other.c_str(), &a.sin_addr), 1);
    // The connect must fail on the machine's other address, which shows the listener is bound to
    // loopback only.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << "reachable on " << other;
    ::close(fd);
    EXPECT_EQ(p.signal_and_wait(SIGTERM), 0);
}

TEST_F(startup, SignalsEndTheProgramCleanly) {
    // Each signal gets a fresh port pair and output directory.
    for (int sig : {SIGTERM, SIGINT}) {
        int port = pick_port_pair();
        temp_dir out("r5plugin");
        plugin_options o = options({std::to_string(port)});
        o.output_dir = out.path();
        plugin_process p(o);
        ASSERT_TRUE(p.wait_for_output("Starting qPlugin: " + std::to_string(port + 10) + "\n")) << p.err();
        // An idle keep-alive connection must not hold the end up.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connection is opened but never sends anything, so it stays idle while the signal
        // arrives.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(p.signal_and_wait(sig), 0) << p.err();
        ::close(fd);
    }
}

TEST_F(startup, EncryptedKeyIsRefusedWithoutAsking) {
    std::string copy = dir.file("R5Plugind32");
    {
        std::ifstream in(plugind_binary(), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
    // openssl writes a certificate and a key encrypted with a passphrase, and the two are joined
    // into https_ssl.dat beside the copy.
    std::string cmd =
        "cd " + dir.path() +
        " && openssl req -x509 -newkey rsa:2048 -passout pass:secret -days 1 -subj /CN=localhost"
        " -keyout k.pem -out c.pem >/dev/null 2>&1 && cat c.pem k.pem > https_ssl.dat";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    int port = pick_port_pair();
    plugin_options o = options({std::to_string(port)});
    o.binary = copy;
    o.cert_file.clear();  // the file beside the program
    plugin_process p(o);
    // A program that prompted for the passphrase would block. The 30 s bound turns that into a
    // failed exit code instead of a hung test.
    EXPECT_EQ(p.wait_exit(30000), 1);
    EXPECT_NE(p.err().find("Error loading SSL cert: "), std::string::npos) << p.err();
}
