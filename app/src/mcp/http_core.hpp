// Internals of the MCP listener shared by its two files: the listening
// core (http_server.cpp) and one connection (http_session.cpp).
#pragma once

#include "mcp/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>
#include <vector>

namespace qarn::app::mcp {

class Session;

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
    Core(boost::asio::ip::tcp::acceptor acceptor, PostHandler handler, Authorizer authorizer, HttpLimits limits);

    void accept_next(); // mutex held
    void accepted(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    // mutex held; the sessions to close go to `out`, closed after the lock.
    void evict_unauthenticated(std::vector<std::shared_ptr<Session>>& out);
    void session_trusted(const Session* session); // once per session, any thread
    void session_closed(const Session* session);  // from a session's destructor, any thread
    void stop();

    const PostHandler handler;
    const Authorizer authorizer;
    const HttpLimits limits;
    std::uint16_t port = 0;

    mutable std::mutex mutex; // the acceptor, the flags and the session map
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retry;
    std::function<void(AnyError)> failed;
    bool closed = false;
    bool paused = false; // at the connection limit, no accept pending
    struct Entry {
        std::weak_ptr<Session> session;
        std::uint64_t serial = 0; // order of accepting
    };
    std::map<const Session*, Entry> sessions;
    // The sessions not yet authenticated and not yet told to close, oldest first.
    std::map<std::uint64_t, const Session*> unauthenticated;
    std::uint64_t accepted_count = 0;
};

// Starts serving one accepted connection; the core's mutex is held.
std::shared_ptr<Session> start_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<HttpServer::Core> core);
// Asks a connection to close once it has nothing in progress. Any thread.
void close_when_idle(const std::shared_ptr<Session>& session);

} // namespace qarn::app::mcp
