// Boost.Beast over Asio as the cross build gets them (Boost's headers from
// the dependency prefix, Winsock underneath): one HTTP request and its
// chunked reply over a loopback connection, under Wine. This is the stack
// the web service's front runs on in the Windows build.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace r5::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TEST(BeastLoopback, RequestAndChunkedReply) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    ASSERT_NE(port, 0);

    std::string served_target;
    std::string served_body;
    std::thread server([&] {
        tcp::socket s = acceptor.accept();
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(s, buf, req);
        served_target = std::string(req.target());
        served_body = req.body();
        http::response<http::string_body> res(http::status::ok, req.version());
        res.set(http::field::access_control_allow_origin, "*");
        res.chunked(true);
        res.body() = "{\"rtn\" : 0}\n";
        http::write(s, res);
        s.shutdown(tcp::socket::shutdown_both);
    });

    tcp::socket c(io);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(http::verb::post, "/R5_Client", 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = "json={\"function\":\"QuibexGetVersion\"}";
    req.prepare_payload();
    http::write(c, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(c, buf, res);
    server.join();

    EXPECT_EQ(served_target, "/R5_Client");
    EXPECT_EQ(served_body, "json={\"function\":\"QuibexGetVersion\"}");
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_TRUE(res.chunked());
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(res.body(), "{\"rtn\" : 0}\n");
}

}  // namespace
}  // namespace r5::test
