// A raw HTTP/1.1 client over a loopback TCP socket for the MCP server's
// tests: it sends exactly the bytes a test writes (forged headers, broken
// bodies, several requests on one connection) and reads answers with a
// time limit. Content-Length bodies only, as the server sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::testing {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    bool has(const std::string& name) const { return headers.contains(name); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A socket holding 127.0.0.1:`port` bound and listening, so that a server's
// bind there fails; -1 when it could not. The caller closes it.
inline int hold_port(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class RawHttp {
  public:
    explicit RawHttp(std::uint16_t port, const char* address = "127.0.0.1") {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawHttp() { close(); }
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    bool connected() const { return m_fd >= 0; }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    // Ends the sending side only; answers can still be read.
    bool shutdown_send() { return m_fd >= 0 && ::shutdown(m_fd, SHUT_WR) == 0; }

    // The final answer, past any interim (1xx) ones.
    std::optional<HttpReply> read_final(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto reply = read(left);
            if (!reply || reply->status >= 200) return reply;
        }
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One answer, or nullopt when the connection closed or the time ran out first.
    std::optional<HttpReply> read(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t end = 0;
        while ((end = m_in.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return std::nullopt;
        HttpReply r;
        std::string head = m_in.substr(0, end);
        m_in.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        r.status = std::stoi(status_line.substr(9, 3));
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(pos, next - pos);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ')
                    value.erase(0, 1);
                r.headers[name] = value;
            }
            pos = next + 2;
        }
        if (r.status == 100) return r;
        std::size_t length = r.has("content-length") ? std::stoul(r.header("content-length")) : 0;
        while (m_in.size() < length)
            if (!fill(deadline)) return std::nullopt;
        r.body = m_in.substr(0, length);
        m_in.erase(0, length);
        return r;
    }

    // True when the server closes the connection within the limit (after
    // any bytes still unread).
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        return m_eof;
    }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (m_fd < 0 || m_eof) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_eof = true;
            return false;
        }
        m_in.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_eof = false;
    std::string m_in;
};

// A request's bytes: the request line, Host, the given header lines, and
// Content-Length for a body.
inline std::string http_request(std::string_view method, std::string_view target,
                                const std::vector<std::string>& headers, std::string_view body = {},
                                bool with_length = true) {
    std::string out(method);
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers)
        out += h + "\r\n";
    if (with_length && (!body.empty() || method == "POST"))
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

} // namespace qarn::testing
