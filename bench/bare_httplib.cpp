// r5bare: the reference for the web service's throughput figure, a bare
// cpp-httplib server whose one handler sends the reply the service sends to
// QuibexGetVersion, with the same cross-origin headers and content type.
// cpp-httplib serves each keep-alive connection on a worker thread of its
// own for as long as it lasts, so the pool has a worker for every
// connection the load opens (WORKERS, default 128); with its default pool
// of 8 most of 64 keep-alive connections would wait for a free worker.
//
//   r5bare PORT [WORKERS]     serves 127.0.0.1:PORT until SIGTERM or SIGINT
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

const char version_reply[] =
    "{\n   \"errorCode\" : 0,\n   \"function\" : \"QuibexGetVersion\",\n   \"outData\" : \"1.0.0.0\",\n"
    "   \"rtn\" : 0\n}\n";

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: r5bare PORT [WORKERS]\n");
        return 2;
    }
    const size_t workers = argc == 3 ? static_cast<size_t>(std::atoi(argv[2])) : 128;
    httplib::Server server;
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server.set_tcp_nodelay(true);  // its head and body go in separate writes
    server.Post("/R5_Client", [](const httplib::Request &req, httplib::Response &res) {
        res.set_header("Access-Control-Allow-Origin",
                       req.has_header("Origin") ? req.get_header_value("Origin") : "*");
        res.set_header("Access-Control-Allow-Credentials", "true");
        res.set_header("Vary", "Origin");
        res.set_content(version_reply, "application/json");
    });
    // The signals are taken by one thread, which stops the server.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&set, &sig);
        server.stop();
    });
    bool ok = server.listen("127.0.0.1", std::atoi(argv[1]));
    if (!ok) {
        std::fprintf(stderr, "r5bare: cannot listen on %s\n", argv[1]);
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    return ok ? 0 : 1;
}
