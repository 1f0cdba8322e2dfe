// One connection of the MCP listener: read a header, route it, read the
// body, hand it to the handler, write the answer, and again while the
// client keeps the connection. Every step runs on the connection's strand.
//
// Time limits cover waiting for a request, reading it and writing its
// answer; none runs while the handler works, because a tool call may wait
// up to ten minutes for the user. Meanwhile the socket is watched for the
// client closing its end, which abandons the request.
#include "mcp/http_core.hpp"

#include "mcp/admission.hpp"
#include "mcp/endpoint.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qarn::app::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 2 * kMaxBody;
constexpr const char* kTooLong = "Failed to buffer the request body: length limit exceeded";

HttpAnswer text_answer(unsigned status, std::string text) { return {status, kTextPlain, std::move(text)}; }

std::optional<std::string> first_header(const http::request_header<>& h, http::field name) {
    auto it = h.find(name);
    if (it == h.end()) return std::nullopt;
    return std::string(it->value());
}

} // namespace

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Core> core)
        : m_stream(std::move(socket)), m_core(std::move(core)),
          m_deadline(std::chrono::steady_clock::now() + m_core->limits.unauthenticated) {}
    ~Session() { m_core->session_closed(this); }

    void start() {
        asio::post(m_stream.get_executor(), [self = shared_from_this()] { self->read_header(); });
    }

    // On the strand: close now when nothing is in progress, else after the answer.
    void close_when_idle() {
        m_closing = true;
        if (!m_busy) close();
    }

    asio::any_io_executor executor() { return m_stream.get_executor(); }

  private:
    // The time limit of the next step; an unauthenticated connection's
    // steps all end by its deadline.
    void limit(std::chrono::milliseconds step) {
        auto at = std::chrono::steady_clock::now() + step;
        m_stream.expires_at(m_trusted ? at : std::min(at, m_deadline));
    }

    void read_header() {
        if (m_closing) return close();
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_core->limits.header_bytes));
        m_parser->body_limit(kMaxBody);
        m_head.clear();
        limit(m_core->limits.idle);
        parse_header();
    }

    // The header is parsed here rather than by Beast's read, which drops
    // the bytes it has parsed: the authorization value is compared as it
    // came, and Beast's field values have their trailing blanks trimmed.
    void parse_header() {
        if (m_buffer.size() > 0) {
            error_code ec;
            auto data = m_buffer.data();
            std::size_t used = m_parser->put(data, ec);
            m_head.append(static_cast<const char*>(data.data()), used);
            m_buffer.consume(used);
            if (ec != http::error::need_more) return on_header(ec);
        }
        auto space = m_buffer.prepare(beast::read_size(m_buffer, 65536));
        m_stream.async_read_some(space, [self = shared_from_this()](error_code ec, std::size_t n) {
            self->m_buffer.commit(n);
            if (ec == asio::error::eof)
                return self->on_header(self->m_parser->got_some() ? http::error::partial_message
                                                                   : http::error::end_of_stream);
            if (ec) return self->on_header(ec);
            self->parse_header();
        });
    }

    void on_header(error_code ec) {
        m_busy = true;
        if (ec == http::error::header_limit) return respond(text_answer(431, "Request Header Fields Too Large"), true);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof || ec == http::error::partial_message)
            return close();
        // A declared length over the limit fails the header read, with every
        // field already parsed: route it, then refuse its size.
        const bool too_long = ec == http::error::body_limit;
        if (ec && !too_long) return respond(text_answer(400, "Bad Request"), true);
        const auto& req = m_parser->get();
        std::string_view target(req.target().data(), req.target().size());
        std::string_view path = target.substr(0, target.find('?'));
        const bool unread = too_long || !m_parser->is_done();
        if (path != "/mcp") return respond({404, "", ""}, unread);
        const auto method = req.method();
        if (method == http::verb::get || method == http::verb::head || method == http::verb::delete_)
            return respond(not_allowed(), unread);
        if (method != http::verb::post) {
            m_allow = true;
            return respond({405, "", ""}, unread);
        }
        auto type = first_header(req, http::field::content_type);
        if (!type || !is_json_content_type(*type))
            return respond(text_answer(415, "Expected request with `Content-Type: application/json`"), unread);
        if (too_long) return respond(text_answer(413, kTooLong), true);
        if (beast::iequals(req[http::field::expect], "100-continue")) return send_continue();
        read_body();
    }

    // A client that asked may send its body only after this interim answer.
    void send_continue() {
        auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        limit(m_core->limits.write);
        http::async_write(m_stream, *interim, [self = shared_from_this(), interim](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->read_body();
        });
    }

    void read_body() {
        limit(m_core->limits.read);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(error_code ec) {
        if (ec == http::error::body_limit) return respond(text_answer(413, kTooLong), true);
        if (ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == http::error::end_of_stream ||
            ec == http::error::partial_message)
            return close();
        if (ec) return respond(text_answer(400, "Failed to buffer the request body: " + ec.message()), true);
        auto& req = m_parser->get();
        auto parsed = json::parse(req.body());
        if (!parsed)
            return respond(text_answer(400, "Failed to parse the request body as JSON: " + parsed.error().display()),
                           false);
        PostRequest request{first_header(req, http::field::origin), raw_field(m_head, "authorization"),
                            std::make_shared<const json::Value>(std::move(parsed).take())};
        if (!m_trusted && m_core->authorizer && m_core->authorizer(request.authorization)) {
            m_trusted = true;
            m_core->session_trusted(this);
        }
        req.body().clear();
        req.body().shrink_to_fit();
        m_stream.expires_never();
        m_abandon = std::make_shared<runtime::StopSignal>();
        watch();
        auto self = shared_from_this();
        m_core->handler(std::move(request), m_abandon, [self](HttpAnswer answer) {
            asio::post(self->executor(), [self, answer = std::move(answer)]() mutable {
                self->m_watching = 0;
                error_code ignored;
                self->m_stream.socket().cancel(ignored); // ends the watch
                self->respond(std::move(answer), false);
            });
        });
    }

    // Waits for the socket to become readable while the handler works.
    // Bytes are a pipelined request, taken into the buffer for the next
    // read (so the watch goes on past them); an error means the client has
    // gone; the end of its stream is looked into by half_closed.
    void watch() {
        const auto id = ++m_watches;
        m_watching = id;
        m_stream.socket().async_wait(
            tcp::socket::wait_read,
            asio::bind_executor(m_stream.get_executor(), [self = shared_from_this(), id](error_code ec) {
                if (self->m_watching == id && ec != asio::error::operation_aborted) self->on_readable(ec);
            }));
        // The reactor reports a change only once, and a wait is no read
        // that looks first: what came before the wait was armed is seen here.
        if (ready_now(POLLIN | POLLRDHUP)) on_readable({});
    }

    // A client may pipeline its next requests and then go: what it sends
    // meanwhile is read ahead, up to what one more request may hold, so
    // that its going is still seen. Past that the watch ends (the buffer
    // stays bounded) and the answer finds out.
    void on_readable(error_code ec) {
        m_watching = 0;
        const std::size_t most = m_core->limits.header_bytes + kMaxBody;
        while (!ec) {
            if (m_buffer.size() >= most) return;
            auto space = m_buffer.prepare(std::min<std::size_t>(65536, most - m_buffer.size()));
            ssize_t n = ::recv(m_stream.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
            if (n > 0) {
                m_buffer.commit(static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return half_closed();
            if (errno == EAGAIN || errno == EWOULDBLOCK) return watch();
            if (errno != EINTR) break;
        }
        depart();
    }

    // The client ended its stream after a complete request. That is no
    // departure: a client may shut its sending side and wait for the
    // answer. A client that closed its socket whole looks the same until
    // something reaches it, when its system resets the connection; so an
    // interim "100 Continue", which HTTP/1.1 clients skip, is sent to tell
    // the two apart. HTTP/1.0 has no interim answers: such a request runs on.
    void half_closed() {
        m_peer_done = true;
        if (m_parser->get().version() < 11) return;
        static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
        // Nothing else is being written, so the whole probe fits at once.
        ssize_t n = ::send(m_stream.socket().native_handle(), kProbe.data(), kProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n != static_cast<ssize_t>(kProbe.size())) return depart();
        const auto id = ++m_watches;
        m_watching = id;
        m_stream.socket().async_wait(
            tcp::socket::wait_error,
            asio::bind_executor(m_stream.get_executor(), [self = shared_from_this(), id](error_code ec) {
                if (self->m_watching != id || ec == asio::error::operation_aborted) return;
                self->m_watching = 0;
                self->depart();
            }));
        if (ready_now(POLLERR | POLLHUP)) {
            m_watching = 0;
            depart();
        }
    }

    // The client has gone: its request is abandoned.
    void depart() {
        m_abandon->raise();
        error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.socket().close(ignored);
    }

    bool ready_now(short events) {
        pollfd p{m_stream.socket().native_handle(), events, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
    }

    void respond(HttpAnswer answer, bool close_after) {
        m_busy = true;
        auto& res = m_response.emplace();
        res.version(m_parser && m_parser->is_header_done() ? m_parser->get().version() : 11);
        res.result(answer.status);
        if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
        if (m_allow) res.set(http::field::allow, "GET, HEAD, POST, DELETE");
        res.body() = std::move(answer.body);
        res.prepare_payload();
        // After the client ended its stream, only requests it sent before
        // (read ahead into the buffer) may follow.
        bool keep = !close_after && !m_closing && (!m_peer_done || m_buffer.size() > 0) && m_parser &&
                    m_parser->is_header_done() && m_parser->get().keep_alive();
        res.keep_alive(keep);
        m_allow = false;
        if (!m_stream.socket().is_open()) return;
        limit(m_core->limits.write);
        http::async_write(m_stream, res, [self = shared_from_this(), keep](error_code ec, std::size_t) {
            self->m_response.reset();
            if (ec) return self->close();
            if (!keep) return self->linger();
            self->m_busy = false;
            self->read_header();
        });
    }

    // After a last answer: stop sending and drop what the client still
    // sends (an unread body) for a moment, so closing with unread bytes
    // does not reset the connection before the client has read the answer.
    void linger() {
        error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.expires_after(kLinger);
        drain();
    }

    void drain() {
        m_stream.async_read_some(asio::buffer(m_scratch), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->m_drained += n;
            if (ec || self->m_drained > kLingerBytes) return self->close();
            self->drain();
        });
    }

    void close() {
        error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    beast::tcp_stream m_stream;
    std::shared_ptr<HttpServer::Core> m_core;
    const std::chrono::steady_clock::time_point m_deadline; // while unauthenticated
    bool m_trusted = false;                                 // a complete authenticated request came
    beast::flat_buffer m_buffer;
    std::string m_head; // the bytes of the current request's header
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::optional<http::response<http::string_body>> m_response;
    std::shared_ptr<runtime::StopSignal> m_abandon;
    bool m_busy = false;     // a request is being handled or answered
    bool m_closing = false;  // the server stopped: no further request
    std::uint64_t m_watching = 0; // the watch for the client going away, 0: none
    std::uint64_t m_watches = 0;
    bool m_peer_done = false; // the client has ended its stream
    bool m_allow = false;    // the answer names the routed methods
    std::array<char, 16384> m_scratch{};
    std::size_t m_drained = 0;
};

std::shared_ptr<Session> start_session(tcp::socket socket, std::shared_ptr<HttpServer::Core> core) {
    auto* raw = core.get();
    auto session = std::make_shared<Session>(std::move(socket), std::move(core));
    const std::uint64_t serial = ++raw->accepted_count;
    raw->sessions.emplace(session.get(), HttpServer::Core::Entry{session, serial});
    raw->unauthenticated.emplace(serial, session.get());
    session->start();
    return session;
}

void close_when_idle(const std::shared_ptr<Session>& session) {
    asio::post(session->executor(), [session] { session->close_when_idle(); });
}

} // namespace qarn::app::mcp
