/*
 * Serves each accepted connection of a listener as a chain of asynchronous steps on the listener's
 * io_context: read the head, check it, read any body, route the request, write the reply, then
 * read the next head or close. Every pending operation holds a shared_ptr to its connection, so
 * the object lives while any operation is outstanding, and its destructor leaves the connection
 * table. Connections tell the table when they wait on the client (idle) and when they work (busy);
 * evict() closes the socket, so the pending operation fails and the chain ends in drop(). Token
 * requests leave for the token queue and come back by a post to the connection's executor, counted
 * in server_core so the listener can wait for all of them. A TLS connection first waits in a cheap
 * greeter until its client sends bytes.
 */
#include "plugin/http_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <memory>
#include <optional>

#include "plugin/access_log.h"
#include "plugin/json_protocol.h"
#include "plugin/request_body.h"
#include "plugin/token_queue.h"

namespace r5::plugin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using plain_stream = beast::tcp_stream;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

// Each call is paired with exactly one job_finished(), made either by the job itself or when the
// queue refuses the job.
void server_core::job_started() {
    std::lock_guard<std::mutex> lock(jobs_mutex_);
    ++jobs_;
}

// Waiters are woken only when the count drops to zero, not on every finished job.
void server_core::job_finished() {
    std::lock_guard<std::mutex> lock(jobs_mutex_);
    if (--jobs_ == 0)
        jobs_cv_.notify_all();
}

// The predicate makes this return at once when no job is out, and it ignores spurious wakeups.
void server_core::wait_for_jobs() {
    std::unique_lock<std::mutex> lock(jobs_mutex_);
    jobs_cv_.wait(lock, [this] { return jobs_ == 0; });
}

namespace {

// The text of a header field, or nothing when absent.
std::optional<std::string> field(const http::fields &h, http::field f) {
    // find() returns the first field of that name, so a repeated field yields only its first
    // value.
    auto it = h.find(f);
    if (it == h.end())
        return std::nullopt;
    return std::string(it->value());
}

// The same lookup for a field that Beast has no enum value for, such as the private-network
// request header.
std::optional<std::string> field(const http::fields &h, const char *name) {
    auto it = h.find(name);
    if (it == h.end())
        return std::nullopt;
    return std::string(it->value());
}

// Empty text fails, so a Content-Length with no value is refused, and so are "+5" and "5,5".
bool digits_only(beast::string_view v) {
    if (v.empty())
        return false;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The category is taken from any Beast HTTP error code, so this matches parse errors only. End of
// stream and a partial message mean the peer went away, so they get drop() rather than a 400
// reply.
bool is_http_error(const error_code &ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Gives "?" when the peer's address cannot be read, otherwise "address:port".
std::string peer_text(const tcp::socket &s) {
    error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec)
        return "?";
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// One connection on a plain or a TLS stream.
template <class Stream>
class session : public connection_slot, public std::enable_shared_from_this<session<Stream>> {
public:
    // The buffer's maximum is max_head_bytes plus 64 KiB: room for a whole head and the part of a
    // body read along with it. Entering the table here and leaving it in the destructor ties each
    // table entry to a live object.
    template <class... StreamArgs>
    session(server_core &core, std::string peer, StreamArgs &&...args)
        : core_(core), stream_(std::forward<StreamArgs>(args)...), buffer_(max_head_bytes + 64 * 1024),
          peer_(std::move(peer)) {
        core_.table.enter(this);
    }

    ~session() override { core_.table.leave(this); }

    void start() {
        if constexpr (std::is_same_v<Stream, tls_stream>) {
            // A TLS session must first claim one of the max_tls_sessions heavy slots; if none is
            // free, it closes before any handshake.
            if (!core_.table.make_heavy(this))
                return drop();  // every TLS session busy: no room
            // The handshake counts as idle, since the client has to act, and it runs under
            // head_deadline.
            core_.table.idle(this);
            lowest().expires_after(head_deadline);
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code ec) {
                                        // Marked busy before the result is checked, so a failed
                                        // handshake is not left marked idle.
                                        self->core_.table.busy(self.get());
                                        if (ec)
                                            return self->drop();
                                        self->read_head();
                                    });
        } else {
            read_head();
        }
    }

    // Closing the lowest layer fails the pending read, write or handshake; its handler calls
    // drop(), and the last reference running out destroys the session.
    void evict() override { lowest().close(); }

private:
    // The TCP stream under the TLS layer, or the stream itself when plain; deadlines and closing
    // act on it.
    beast::tcp_stream &lowest() { return beast::get_lowest_layer(stream_); }

    const char *listener_name() const { return std::is_same_v<Stream, tls_stream> ? "https" : "http"; }

    // A Beast parser takes one message, so each request gets a fresh parser and request. The
    // buffer is kept, so bytes of a pipelined next request that were already read are parsed
    // first.
    void read_head() {
        req_ = web_request{};
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(max_head_bytes));
        parser_->body_limit(max_request_body);
        core_.table.idle(this);
        lowest().expires_after(head_deadline);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](error_code ec, size_t) { self->on_head(ec); });
    }

    // Limits and framing are judged on the head alone, before any body is read, so an oversized or
    // ambiguous request is refused without its body being read.
    void on_head(error_code ec) {
        core_.table.busy(this);
        if (ec) {
            // header_limit means the head passed max_head_bytes; buffer_overflow means the
            // buffer's maximum was reached first.
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
                return refuse(431, "head too large");
            if (ec == http::error::body_limit)  // a declared length over the limit
                return refuse(413, "body too large");
            if (is_http_error(ec))
                return refuse(400, "bad head");
            return drop();  // closed, timed out or evicted
        }
        const auto &h = parser_->get();
        // Counts every field line, repeats included.
        size_t fields = 0;
        for (auto it = h.begin(); it != h.end(); ++it)
            ++fields;
        if (fields > max_header_fields)
            return refuse(431, "too many fields");
        // One length, of digits only: a list, a repeat or a sign is refused
        // even where the values agree.
        if (h.count(http::field::content_length) > 1 ||
            (h.count(http::field::content_length) == 1 && !digits_only(h[http::field::content_length])))
            return refuse(400, "bad length");
        // Accepts only a single field whose value is "chunked" in any case; "gzip, chunked" or two
        // fields are refused.
        if (h.count(http::field::transfer_encoding) > 1 ||
            (h.count(http::field::transfer_encoding) == 1 &&
             !beast::iequals(h[http::field::transfer_encoding], "chunked")))
            return refuse(400, "bad transfer coding");
        // field() reads only the first value, so a repeated Host or Origin is refused instead of
        // having one copy ignored.
        if (h.count(http::field::host) > 1 || h.count(http::field::origin) > 1)
            return refuse(400, "repeated host or origin");

        req_.method = std::string(h.method_string());
        req_.target = std::string(h.target());
        // Versions above 1.1 count as 1.1 and lower ones as 1.0; answer() closes after replying to
        // 1.0.
        req_.version = h.version() >= 11 ? 11 : 10;
        req_.keep_alive = h.keep_alive();
        req_.host = field(h, http::field::host);
        req_.origin = field(h, http::field::origin);
        req_.request_method = field(h, http::field::access_control_request_method);
        // An absent header gives empty text rather than nothing.
        req_.request_headers = field(h, http::field::access_control_request_headers).value_or("");
        auto pna = field(h, "Access-Control-Request-Private-Network");
        // Only the value "true", in any case, sets the flag; absent or any other value leaves it
        // false.
        req_.request_private_network = pna && beast::iequals(*pna, "true");

        // A refusal from the head check keeps its own status and close flag; the note is "no host"
        // for 400 and "refused" otherwise.
        if (auto refusal = refuse_head(req_, core_.site))
            return answer(std::move(*refusal), refusal->status == 400 ? "no host" : "refused");

        // Done right after the head means there is no body: no length and no chunked coding, or a
        // length of 0.
        if (parser_->is_done())
            return dispatch();
        // 100 Continue is sent only to a 1.1 client that asked for it and only when a body
        // follows; interim_ keeps the text alive during the asynchronous write.
        if (req_.version >= 11 && beast::iequals(h[http::field::expect], "100-continue")) {
            interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
            lowest().expires_after(write_deadline);
            asio::async_write(stream_, asio::buffer(interim_),
                              [self = this->shared_from_this()](error_code wec, size_t) {
                                  if (wec)
                                      return self->drop();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    // async_read continues the same parser until the message is complete, under body_deadline; the
    // connection stays busy meanwhile.
    void read_body() {
        lowest().expires_after(body_deadline);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, size_t) { self->on_body(ec); });
    }

    void on_body(error_code ec) {
        if (ec) {
            // Here body_limit comes from a chunked body growing past max_request_body; a declared
            // length that is too large was caught with the head.
            if (ec == http::error::body_limit)
                return refuse(413, "body too large");
            if (is_http_error(ec))
                return refuse(400, "bad body");
            return drop();
        }
        // The body is moved out before dispatch() resets the parser.
        req_.body = std::move(parser_->get().body());
        dispatch();
    }

    // Non-JSON routes are answered at once, JSON functions that need no token run on this thread,
    // and the rest go to the token queue. The parser is reset first so it no longer holds the
    // body.
    void dispatch() {
        parser_.reset();
        routed r = route(req_, core_.site);
        if (!r.json)
            return answer(std::move(r.reply), "");
        if (runs_without_token(r.request_text))
            return answer(json_reply(req_, process_request(r.request_text)), "");

        // Everything that may reach a token runs on the token queue; this
        // connection waits, the listener does not.
        core_.job_started();
        server_core *core = &core_;
        // The job runs on the queue's thread and skips the request once the server is stopping. It
        // posts the result back to the connection's executor because the stream is used only on
        // the io_context's thread. job_finished() comes after the post, so the io_context still
        // exists when it is posted to.
        bool queued = process_token_queue().post(
            [self = this->shared_from_this(), core, text = std::move(r.request_text)]() mutable {
                std::string reply;
                bool run = !core->stopping.load();
                if (run)
                    reply = process_request(text);
                auto ex = self->lowest().get_executor();
                asio::post(ex, [self = std::move(self), reply = std::move(reply), run]() mutable {
                    // When the server was stopping, the request was not run and the connection
                    // closes without a reply.
                    if (!run)
                        return self->drop();
                    self->answer(json_reply(self->req_, reply), "token");
                });
                core->job_finished();
            });
        // A refused post never runs the job, so its count is undone here.
        if (!queued) {
            core_.job_finished();
            drop();
        }
    }

    // Clearing keep_alive makes answer() close the connection after the refusal, whatever the
    // client asked.
    void refuse(int status, const char *note) {
        req_.keep_alive = false;
        answer(text_reply(status, true), note);
    }

    // wire_ holds the encoded reply until the write completes. The connection closes after the
    // reply when the reply asks for it, when the client did not ask for keep-alive, or for
    // HTTP/1.0 in any case.
    void answer(web_reply reply, const char *note) {
        wire_ = wire_form(req_, reply);
        closing_ = reply.close || !req_.keep_alive || req_.version < 11;
        if (access_log_enabled()) {
            std::string path = req_.path();
            log_access(
                access_entry{listener_name(), peer_, req_.method, path, reply.status, wire_.size(), note});
        }
        lowest().expires_after(write_deadline);
        asio::async_write(stream_, asio::buffer(wire_),
                          [self = this->shared_from_this()](error_code ec, size_t) { self->on_write(ec); });
    }

    void on_write(error_code ec) {
        // Swapping with an empty string frees the memory, so an idle keep-alive connection holds
        // no reply.
        std::string().swap(wire_);
        if (ec)
            return drop();
        if (closing_)
            return finish();
        // A buffer that a large body made grow is released once it is empty; bytes of a pipelined
        // request keep it as it is.
        if (buffer_.size() == 0 && buffer_.capacity() > 4096)
            buffer_.shrink_to_fit();
        read_head();
    }

    // Ends the connection after a last reply: the client gets to read it
    // whole, whatever it was still sending.
    void finish() {
        // close_deadline bounds both the TLS shutdown and the draining; when it expires, the
        // pending operation fails and the connection is dropped.
        lowest().expires_after(close_deadline);
        if constexpr (std::is_same_v<Stream, tls_stream>) {
            // The result of the close_notify exchange is ignored, because the connection is closed
            // either way.
            stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->drop(); });
        } else {
            error_code ec;
            // Only the sending side is shut, so the client gets end of stream while its remaining
            // bytes can still be drained.
            lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
            if (ec)
                return drop();
            linger();
        }
    }

    // Reads and drops what the client still sends until it closes, for at
    // most close_deadline and max_request_body bytes, so that closing does
    // not reset the connection under the reply.
    void linger() {
        // Draining stops once more than max_request_body bytes have been thrown away.
        if (lingered_ > max_request_body)
            return drop();
        // Clearing before each prepare reuses the same 4096 bytes of space for every read.
        buffer_.clear();
        lowest().async_read_some(buffer_.prepare(4096),
                                 [self = this->shared_from_this()](error_code ec, size_t n) {
                                     if (ec)
                                         return self->drop();
                                     self->lingered_ += n;
                                     self->linger();
                                 });
    }

    void drop() { lowest().close(); }

    server_core &core_;
    Stream stream_;
    beast::flat_buffer buffer_;
    // An optional so that each request emplaces a new parser and dispatch() can free it once the
    // body is taken.
    std::optional<http::request_parser<http::string_body>> parser_;
    web_request req_;
    std::string wire_;
    std::string interim_;
    std::string peer_;
    bool closing_ = false;
    size_t lingered_ = 0;
};

// A TLS connection before its client has said anything: only a socket and
// a timer, so that idle connections cost little. The TLS stream is made
// when the first bytes arrive.
class tls_greeter : public connection_slot, public std::enable_shared_from_this<tls_greeter> {
public:
    // Entered in the table like a session. The session is made while the greeter still holds its
    // entry, so for a moment both are entered.
    tls_greeter(server_core &core, tcp::socket socket, std::string peer)
        : core_(core), socket_(std::move(socket)), timer_(core.ioc), peer_(std::move(peer)) {
        core_.table.enter(this);
    }

    ~tls_greeter() override { core_.table.leave(this); }

    // Two waits race: the timer evicts after head_deadline, and the readiness wait, which reads
    // nothing, hands the socket to a TLS session once bytes arrive. Each wait holds a reference,
    // so the greeter lives until both have completed.
    void start() {
        core_.table.idle(this);
        timer_.expires_after(head_deadline);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            // A cancelled timer reports an error, so only an expiry evicts.
            if (!ec)
                self->evict();
        });
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            self->timer_.cancel();
            self->core_.table.busy(self.get());
            // After an eviction the wait ends with an error or finds the socket closed, so no
            // session is made and the greeter is destroyed.
            if (ec || !self->socket_.is_open())
                return;
            auto s = std::make_shared<session<tls_stream>>(self->core_, std::move(self->peer_),
                                                           std::move(self->socket_), *self->core_.tls);
            s->start();
        });
    }

    // The error_code overload keeps close() from throwing; closing the socket ends the readiness
    // wait.
    void evict() override {
        error_code ec;
        socket_.close(ec);
        timer_.cancel();
    }

private:
    server_core &core_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::string peer_;
};

}  // namespace

// Disables Nagle's delay so small replies go out at once; a failure to set it is ignored. The peer
// text is built only when access logging is on. A TLS listener starts with a greeter, a plain one
// directly with a session.
void start_connection(server_core &core, tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::string peer = access_log_enabled() ? peer_text(socket) : std::string();
    if (core.tls != nullptr) {
        std::make_shared<tls_greeter>(core, std::move(socket), std::move(peer))->start();
        return;
    }
    std::make_shared<session<plain_stream>>(core, std::move(peer), std::move(socket))->start();
}

}  // namespace r5::plugin
