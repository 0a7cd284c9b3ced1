// The I/O service exchange over a Windows named pipe, against a pipe server
// in a thread of the test: one message each way, and every way it can fail.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/rpc_client.h"
#include "platform/windows/rpc_pipe.h"
#include "win_test_support.h"

namespace r5::test {
namespace {

using rpc::call_result;

// Serves one client on a message-mode pipe of a unique name, which
// R5_IOSVR_PIPE points the client at: answer() gets the request and gives
// the reply bytes (nothing: the server closes without replying).
class pipe_server {
public:
    explicit pipe_server(std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> answer)
        : name_("\\\\.\\pipe\\" + wintest::unique_name("r5-iosvr-test")) {
        pipe_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0,
                                 nullptr);
        wintest::set_env("R5_IOSVR_PIPE", name_.c_str());
        thread_ = std::thread([this, answer] {
            if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
                return;
            std::vector<uint8_t> request(65536);
            DWORD got = 0;
            if (ReadFile(pipe_, request.data(), static_cast<DWORD>(request.size()), &got, nullptr)) {
                request.resize(got);
                received_ = request;
                const std::vector<uint8_t> reply = answer(request);
                DWORD put = 0;
                if (!reply.empty()) {
                    WriteFile(pipe_, reply.data(), static_cast<DWORD>(reply.size()), &put, nullptr);
                    FlushFileBuffers(pipe_);
                }
            }
            DisconnectNamedPipe(pipe_);
        });
    }
    ~pipe_server() {
        // A server still waiting for its client is let go by a client that
        // connects and leaves at once.
        HANDLE late =
            CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (late != INVALID_HANDLE_VALUE)
            CloseHandle(late);
        thread_.join();
        CloseHandle(pipe_);
        wintest::set_env("R5_IOSVR_PIPE", nullptr);
    }
    bool ready() const { return pipe_ != INVALID_HANDLE_VALUE; }
    const std::vector<uint8_t> &received() const { return received_; }

private:
    std::string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::thread thread_;
    std::vector<uint8_t> received_;
};

constexpr size_t message_size = 2096;

std::vector<uint8_t> request_bytes() {
    std::vector<uint8_t> m(message_size, 0);
    std::memcpy(m.data(), "xbiq", 4);
    m[4] = 0xE8;  // 1000, enumerate
    m[5] = 0x03;
    std::memcpy(m.data() + 16, "r5", 2);
    return m;
}

TEST(RpcPipe, OneRequestAndItsReplyOfTheSameSize) {
    pipe_server server([](const std::vector<uint8_t> &req) {
        std::vector<uint8_t> reply(req.size(), 0xA5);
        reply[8] = 7;  // the result field
        return reply;
    });
    ASSERT_TRUE(server.ready());
    std::vector<uint8_t> msg = request_bytes();
    ASSERT_EQ(rpc::call(msg.data(), msg.size()), call_result::ok);
    EXPECT_EQ(server.received(), request_bytes());
    EXPECT_EQ(msg[8], 7);
    EXPECT_EQ(msg[0], 0xA5);
    EXPECT_EQ(msg[message_size - 1], 0xA5);
}

TEST(RpcPipe, RepliesOfAnotherSizeOrNoneFail) {
    const size_t sizes[] = {message_size - 1, message_size + 1, 0};
    for (size_t size : sizes) {
        pipe_server server([size](const std::vector<uint8_t> &) { return std::vector<uint8_t>(size, 0x5A); });
        ASSERT_TRUE(server.ready());
        std::vector<uint8_t> msg = request_bytes();
        EXPECT_EQ(rpc::call(msg.data(), msg.size()), call_result::failed) << size;
        // A short reply never shows through as reply fields.
        EXPECT_EQ(msg, request_bytes()) << size;
    }
}

TEST(RpcPipe, NoServiceIsAbsentAndBadArgumentsFail) {
    wintest::set_env("R5_IOSVR_PIPE", ("\\\\.\\pipe\\" + wintest::unique_name("r5-nobody")).c_str());
    std::vector<uint8_t> msg = request_bytes();
    EXPECT_EQ(rpc::call(msg.data(), msg.size()), call_result::absent);
    EXPECT_EQ(rpc::call(nullptr, msg.size()), call_result::failed);
    EXPECT_EQ(rpc::call(msg.data(), 0), call_result::failed);
    wintest::set_env("R5_IOSVR_PIPE", nullptr);
    EXPECT_EQ(platform::winpipe::pipe_name(), "\\\\.\\pipe\\QuibexIOSvr");
}

}  // namespace
}  // namespace r5::test
