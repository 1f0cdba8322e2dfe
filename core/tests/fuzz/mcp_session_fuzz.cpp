// libFuzzer target for one connection of the MCP listener, driven over a
// socket pair (the session watches its socket itself, so a real one is
// needed; no network). The input is a script: requests made from a few
// choices each (method, path, content type, "Expect: 100-continue",
// HTTP/1.0, keep-alive, a body that is JSON, is not, is chunked or is
// declared too long, or raw bytes), sent pipelined in pieces of chosen
// sizes, between which the handler answers its calls, the client shuts
// its sending side or goes away. What must hold:
//  - the handler is called once for each complete POST to "/mcp" with a
//    JSON body, in order, and each other request gets the answer its
//    route gives (a model of the routes here), all in request order;
//  - a "100 Continue" comes only before the body of a request that asked
//    for it, or after the client shut its sending side (the probe);
//  - a call's abandon is raised once the client has gone, and never while
//    it is still there;
//  - the connection ends once the client has gone, and nothing is kept.
// After a raw piece the routes are no longer modelled: only the order of
// the handler's answers and the rest are checked.
#include "fuzz_support.hpp"

#include "mcp/http_core.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qarn;
using namespace qarn::app::mcp;
using qarn::fuzz::Choices;
using qarn::fuzz::fail;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kToken = "tok3n";

// What the model expects of one request.
struct Expected {
    unsigned status = 0;    // 0: the handler's call answers it
    bool closes = false;    // the connection ends after this answer
    bool continues = false; // a "100 Continue" comes before the answer
};

struct Request {
    std::string bytes;
    Expected expected;
    bool modelled = true; // false: raw bytes, no model
    bool v10 = false;
};

Request make_request(Choices& in, int n) {
    const std::uint8_t a = in.u8(), b = in.u8();
    Request r;
    if (a % 16 == 15) { // raw bytes
        r.bytes = std::string(in.piece(64));
        r.modelled = false;
        return r;
    }
    static const char* const kMethods[] = {"POST", "POST", "POST", "GET", "HEAD", "DELETE", "PUT"};
    const std::string method = kMethods[a % 7];
    const int path = a / 7 % 3; // /mcp, /mcp?query, elsewhere
    const bool json = b % 5 != 0;
    const bool expect = b / 5 % 3 == 0;
    const bool v10 = b / 15 % 6 == 0;
    const int conn = b / 90 % 3;  // default, close, keep-alive
    const int body = in.u8() % 6; // JSON, JSON chunked, not JSON, empty, too long, JSON with the token
    std::string text = body == 2 ? "{\"id\":" : "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(n) + "}";
    std::string head = method + " " +
                       (path == 0   ? "/mcp"
                        : path == 1 ? "/mcp?session=1"
                                    : "/other") +
                       (v10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n") + "Host: 127.0.0.1\r\n";
    if (json) head += "Content-Type: application/json\r\n";
    if (expect) head += "Expect: 100-continue\r\n";
    if (conn == 1) head += "Connection: close\r\n";
    if (conn == 2) head += "Connection: keep-alive\r\n";
    if (body == 5) head += "Authorization: Bearer " + std::string(kToken) + "\r\n";
    std::string payload;
    bool chunked = body == 1 && !v10;
    if (body == 3) {
        head += "Content-Length: 0\r\n";
    } else if (body == 4) {
        head += "Content-Length: " + std::to_string(kMaxBody + 1) + "\r\n";
    } else if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
        const std::size_t half = text.size() / 2;
        auto hex = [](std::size_t v) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%zx", v);
            return std::string(buf);
        };
        payload = hex(half) + "\r\n" + text.substr(0, half) + "\r\n" + hex(text.size() - half) + "\r\n" +
                  text.substr(half) + "\r\n0\r\n\r\n";
    } else {
        head += "Content-Length: " + std::to_string(text.size()) + "\r\n";
        payload = text;
    }
    r.bytes = head + "\r\n" + (body == 4 ? "" : payload);
    r.v10 = v10;
    // The routes, as the listener documents them.
    const bool has_body = body != 3 && body != 4;
    const bool keep = conn == 2 || (conn == 0 && !v10);
    Expected& e = r.expected;
    if (path == 2)
        e = {404, has_body || body == 4 || !keep, false};
    else if (method != "POST")
        e = {405, has_body || body == 4 || !keep, false};
    else if (!json)
        e = {415, has_body || body == 4 || !keep, false};
    else if (body == 4)
        e = {413, true, false};
    else if (body == 2 || body == 3)
        e = {400, !keep, expect}; // not JSON, or no body at all
    else
        e = {0, !keep, expect};
    return r;
}

struct Call {
    int number = 0;
    std::shared_ptr<runtime::StopSignal> abandon;
    std::function<void(HttpAnswer)> answer;
};

struct Response {
    unsigned status;
    std::string body;
};

class Harness {
  public:
    explicit Harness(std::vector<Request> requests) : m_requests(std::move(requests)) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("no socket pair");
        m_client = fds[0];
        ::fcntl(m_client, F_SETFL, ::fcntl(m_client, F_GETFL) | O_NONBLOCK);
        tcp::socket server(m_io);
        server.assign(tcp::v4(), fds[1]);
        auto handler = [this](PostRequest, std::shared_ptr<runtime::StopSignal> abandon,
                              std::function<void(HttpAnswer)> answer) {
            m_pending.push_back({++m_calls, std::move(abandon), std::move(answer)});
        };
        auto authorizer = [](std::optional<std::string_view> a) { return a && *a == "Bearer " + std::string(kToken); };
        m_core = std::make_shared<HttpServer::Core>(tcp::acceptor(m_io), handler, authorizer, HttpLimits{});
        m_session = start_session(std::move(server), m_core);
        for (const auto& r : m_requests)
            m_stream += r.bytes;
    }
    ~Harness() {
        if (m_client >= 0) ::close(m_client);
    }

    void pump() {
        for (int idle = 0; idle < 2;) {
            m_io.restart();
            idle = m_io.poll() == 0 ? idle + 1 : 0;
        }
        read_answers();
        for (const auto& c : m_pending) {
            if (!m_gone && c.abandon->raised()) fail("a call abandoned while its client is still there", m_stream);
            // An HTTP/1.0 client that went looks like one that only shut
            // its sending side, which such a request may do.
            if (m_gone && !c.abandon->raised() && !http10_call(c.number))
                fail("a call not abandoned when its client went", m_stream);
        }
    }

    void send(std::size_t n) {
        if (m_gone || m_shut) return;
        n = std::min(n, m_stream.size() - m_sent);
        while (n > 0) {
            ssize_t w = ::send(m_client, m_stream.data() + m_sent, n, MSG_NOSIGNAL);
            if (w <= 0) return; // the server closed, or its buffer is full for now
            m_sent += static_cast<std::size_t>(w);
            n -= static_cast<std::size_t>(w);
        }
    }
    bool all_sent() const { return m_sent == m_stream.size(); }

    void answer_one(std::uint8_t how) {
        if (m_pending.empty()) return;
        Call c = std::move(m_pending.front());
        m_pending.pop_front();
        m_answered.push_back(c.number);
        if (how % 4 == 0)
            c.answer({202, "", ""});
        else
            c.answer({200, "application/json", "{\"answer\":" + std::to_string(c.number) + "}"});
    }

    void shut() {
        if (m_gone || m_shut) return;
        m_shut = true;
        ::shutdown(m_client, SHUT_WR);
    }

    void go() {
        if (m_gone) return;
        read_answers();
        m_gone = true;
        ::close(m_client);
        m_client = -1;
        pump();
    }

    void finish() {
        pump();
        while (!m_pending.empty()) {
            answer_one(1);
            pump();
        }
        check_answers();
        go();
        for (auto& c : m_pending)
            c.answer({200, "", ""});
        m_pending.clear();
        m_session.reset();
        m_io.restart();
        m_io.run_for(std::chrono::seconds(3));
        if (!m_core->sessions.empty()) fail("a connection outlived its client", m_stream);
    }

  private:
    void read_answers() {
        if (m_client < 0) return;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(m_client, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            m_received.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::vector<Response> parse_answers() const {
        std::vector<Response> out;
        std::string_view rest = m_received;
        while (!rest.empty()) {
            http::response_parser<http::string_body> p;
            p.eager(true);
            boost::system::error_code ec;
            std::size_t used = p.put(asio::buffer(rest.data(), rest.size()), ec);
            if (ec == http::error::need_more) break; // the rest is still on its way
            if (ec) fail("an answer that is no HTTP", m_received);
            if (!p.is_done()) {
                // A body without a length ends with the connection.
                p.put_eof(ec);
                if (ec || !p.is_done()) break;
            }
            out.push_back({p.get().result_int(), p.get().body()});
            rest.remove_prefix(used);
        }
        return out;
    }

    void check_answers() {
        const std::vector<Response> got = parse_answers();
        // The handler's answers, wherever they are, come in the order given.
        std::size_t given = 0;
        for (const auto& a : got) {
            if (!a.body.starts_with("{\"answer\":")) continue;
            while (given < m_answered.size() && a.body != "{\"answer\":" + std::to_string(m_answered[given]) + "}")
                ++given;
            if (given++ == m_answered.size()) fail("a handler's answer out of order", m_stream);
        }
        std::size_t next = 0; // the next answer looked at
        std::size_t handled = 0;
        for (const auto& r : m_requests) {
            if (next == got.size()) return;
            if (!r.modelled) break;
            const Expected& e = r.expected;
            std::size_t interim = 0;
            while (next < got.size() && got[next].status == 100)
                ++next, ++interim;
            if (interim > (e.continues ? 1u : 0u) + (m_shut ? 1u : 0u))
                fail("a 100 Continue that nothing asked for", m_stream);
            if (e.continues && interim == 0 && next < got.size()) fail("no 100 Continue before the body", m_stream);
            if (next == got.size()) return;
            const Response& a = got[next++];
            if (e.status == 0) {
                if (handled >= m_answered.size()) fail("an answer before the handler gave it", m_stream);
                const int number = m_answered[handled++];
                const bool empty = a.status == 202;
                if ((!empty && a.status != 200) || (!empty && a.body != "{\"answer\":" + std::to_string(number) + "}"))
                    fail("a handler's answer out of order or changed", m_stream);
            } else if (a.status != e.status) {
                fail("a request answered otherwise than its route", m_stream);
            }
            if (e.closes) break;
        }
        if (static_cast<std::size_t>(m_calls) > calls_expected())
            fail("the handler called for more than it should", m_stream);
        if (next < got.size() && all_modelled()) {
            while (next < got.size() && got[next].status == 100)
                ++next;
            if (next < got.size()) fail("answers after the connection's last", m_stream);
        }
    }

    // Whether the handler's call `number` (from 1) is an HTTP/1.0 request;
    // true when the model does not know (after raw bytes).
    bool http10_call(int number) const {
        int n = 0;
        for (const auto& r : m_requests) {
            if (!r.modelled) return true;
            if (r.expected.status == 0 && ++n == number) return r.v10;
        }
        return true;
    }

    bool all_modelled() const {
        for (const auto& r : m_requests)
            if (!r.modelled) return false;
        return true;
    }

    std::size_t calls_expected() const {
        std::size_t n = 0;
        for (const auto& r : m_requests) {
            if (!r.modelled) return SIZE_MAX;
            if (r.expected.status == 0) ++n;
            if (r.expected.closes) break;
        }
        return n;
    }

    asio::io_context m_io;
    std::vector<Request> m_requests;
    std::string m_stream;
    std::size_t m_sent = 0;
    int m_client = -1;
    bool m_shut = false, m_gone = false;
    std::shared_ptr<HttpServer::Core> m_core;
    std::shared_ptr<Session> m_session;
    std::deque<Call> m_pending;
    std::vector<int> m_answered;
    int m_calls = 0;
    std::string m_received;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Choices in{qarn::fuzz::as_text(data, size)};
    std::vector<Request> requests;
    for (int n = in.u8() % 6 + 1, i = 1; i <= n; ++i)
        requests.push_back(make_request(in, i));
    Harness h(std::move(requests));
    for (int steps = 0; !in.done() && steps < 64; ++steps) {
        const std::uint8_t op = in.u8();
        switch (op % 8) {
        case 0:
        case 1:
        case 2:
            h.send(in.u8() + 1u);
            break;
        case 3:
            h.send(SIZE_MAX);
            break;
        case 4:
        case 5:
            h.answer_one(in.u8());
            break;
        case 6:
            if (op >= 0x80 && h.all_sent()) h.shut();
            break;
        default:
            if (op >= 0xC0) h.go();
            break;
        }
        h.pump();
    }
    h.send(SIZE_MAX);
    h.finish();
    return 0;
}
