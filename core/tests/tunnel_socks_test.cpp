// Dynamic (SOCKS5) tunnels through a real OpenSSH server: curl through the
// proxy to a local HTTP server, and raw handshakes from a plain socket with
// the reply bytes and the rule's error each one must give. The parser's own
// cases (address texts) are checked without a server.
#include "tunnel/socks.hpp"
#include "tunnel_support.hpp"

#include <httplib.h>

namespace qarn::test {
namespace {

using tunnel::ipv6_text;
using tunnel::Socks5Handshake;

// A row gives all 16 address bytes in network order. Bytes left out of an initializer are zero, so
// the empty list of the unspecified row is the all-zero address.
struct Ipv6Case {
    const char* name;
    std::uint8_t bytes[16];
    const char* text;
};

TEST(SocksAddress, Ipv6TextIsTheShortestCanonicalForm) {
    // The rows pin the choice of the run that becomes "::". 2001:0:0:1:0:0:1:1 has two runs of two
    // zero groups and the first is shortened; 2001:0:0:1:0:0:0:0 has a longer run at the end and
    // that one is. A lone zero group stays "0". Dotted IPv4 is used for the ::ffff prefix but not
    // for ::102:304.
    const Ipv6Case cases[] = {
        {"loopback", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {"unspecified", {}, "::"},
        {"documentation", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {"leading zeros dropped", {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0xde},
         "2001:db8:1::a:bcde"},
        {"one zero group stays", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
        {"first of equal runs", {0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}, "2001::1:0:0:1:1"},
        {"longest run wins", {0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "2001:0:0:1::"},
        {"mapped IPv4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
        {"compatible IPv4 is plain hex", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
        {"upper hex lower-cased", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0xEF, 0x01},
         "fe80::abcd:0:0:ef01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipv6_text(c.bytes), c.text) << c.name;
}

// feed() returns how many bytes the handshake used, and the caller must keep the rest as stream
// data. Here the greeting takes 3 bytes and the request 10, so 13 are used and "GET /" is left
// over. The last two bytes, 0x1f 0x90, are port 8080.
TEST(SocksAddress, BytesAfterTheRequestAreLeftForTheStream) {
    Socks5Handshake h;
    std::string reply;
    // The length is given explicitly because the literal holds zero bytes, at which the plain
    // constructor would stop.
    const std::string in = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 13) + "GET /";
    EXPECT_EQ(h.feed(in, reply), 13u);
    ASSERT_EQ(h.status(), Socks5Handshake::Status::Done);
    EXPECT_EQ(h.host(), "127.0.0.1");
    EXPECT_EQ(h.port(), 8080);
    // Done means the request has been read, not answered: the reply holds just the method choice,
    // since the result of the connection is not known yet.
    EXPECT_EQ(reply, std::string("\x05\x00", 2));
}

class TunnelSocksTest : public SuiteSshd<TunnelSocksTest, TunnelSessionTest> {};

TEST_F(TunnelSocksTest, CurlReachesALocalHttpServerByName) {
    httplib::Server http;
    http.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi there", "text/plain"); });
    std::uint16_t http_port = free_port();
    // Binding happens before the thread starts, so a port that cannot be taken ends the test while
    // there is no thread to join.
    ASSERT_TRUE(http.bind_to_port("127.0.0.1", http_port));
    std::thread serving([&] { http.listen_after_bind(); });
    std::uint16_t listen = free_port();
    auto session = open_on(*s_server, {rule(TunnelKind::Dynamic, listen)});
    ASSERT_TRUE(wait_states({"active"}));
    // The name goes to the proxy unresolved; the server resolves it.
    std::string out = command_output("curl -sS --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(listen) +
                                     " http://localhost:" + std::to_string(http_port) + "/hello 2>&1");
    EXPECT_EQ(out, "hi there");
    // The flag remembers that a list with one connection was seen. Without it, a list from before
    // curl connected, which also shows 0, would end the wait at once.
    bool counted = false;
    EXPECT_TRUE(wait_list([&](const nlohmann::json& l) {
        counted = counted || l[0]["connections"] == 1;
        return counted && l[0]["connections"] == 0;
    }));
    EXPECT_TRUE(lists().back()[0]["error"].empty());
    // stop() makes listen_after_bind() return; without it the join below would wait forever.
    http.stop();
    serving.join();
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

// Taking ints lets values such as 0xff be written plainly, where a braced list of signed chars
// would refuse the narrowing. Zero bytes are kept, as each value is appended on its own.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}
// Network order, high byte first: 8080 becomes 0x1f 0x90.
std::string port_bytes(std::uint16_t port) { return bytes({port >> 8, port & 0xff}); }
std::string reply(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

struct Handshake {
    std::string name;
    std::string sent;     // then the client shuts its writing side
    std::string received; // everything until the proxy closes
    std::string code;     // the rule's error afterwards
    std::string text;     // its second part; for connectFailed, the dest parameter instead
};

// The rows run one after another over one session and one rule, so each row also shows that the
// rule still takes connections after the failure before it.
TEST_F(TunnelSocksTest, RawHandshakesGetTheirReplyBytesAndError) {
    std::uint16_t nobody = free_port(); // nothing listens there
    // Version 5, one method offered, method 0 (no authentication). The request prefix below has
    // the same bytes with another meaning: version 5, command 1 (CONNECT), reserved zero.
    const std::string no_auth = bytes({5, 1, 0});
    const std::string chosen = bytes({5, 0});
    const std::string connect = bytes({5, 1, 0});
    const std::string long_name(255, 'a');
    // How far the client got decides the bytes it receives. A wrong version byte gets no answer of
    // its own, so a SOCKS4 client reads nothing and a bad request version reads just the method
    // choice. An unsupported command is answered with 7, a bad address type or name with 8, and a
    // destination that cannot be reached with 4.
    const std::vector<Handshake> table = {
        {"SOCKS4 client", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "", "tunnel.socksProtocol",
         "not SOCKS5 (version byte 4)"},
        {"zero methods", bytes({5, 0}), bytes({5, 0xff}), "tunnel.socksProtocol", "client requires authentication"},
        {"BIND", no_auth + bytes({5, 2, 0, 1, 127, 0, 0, 1}) + port_bytes(nobody), chosen + reply(7),
         "tunnel.socksProtocol", "SOCKS command 2 not supported (only CONNECT)"},
        {"address type 5", no_auth + connect + bytes({5}), chosen + reply(8), "tunnel.socksProtocol",
         "SOCKS address type 5 not supported"},
        {"empty domain", no_auth + connect + bytes({3, 0}) + port_bytes(nobody), chosen + reply(8),
         "tunnel.socksProtocol", "invalid domain name"},
        {"request version 4", no_auth + bytes({4, 1, 0, 1}), chosen, "tunnel.socksProtocol",
         "not SOCKS5 (version byte 4)"},
        {"non-UTF-8 domain", no_auth + connect + bytes({3, 2, 0xff, 0xfe}) + port_bytes(nobody), chosen + reply(8),
         "tunnel.socksProtocol", "invalid domain name"},
        {"domain holding NUL", no_auth + connect + bytes({3, 11}) + std::string("127.0.0.1\0x", 11) + port_bytes(nobody),
         chosen + reply(8), "tunnel.socksProtocol", "invalid domain name"},
        {"closes mid-handshake", no_auth + bytes({5, 1}), chosen, "tunnel.socksProtocol", "unexpected end of file"},
        {"255-byte domain is passed on", no_auth + connect + bytes({3, 255}) + long_name + port_bytes(nobody),
         chosen + reply(4), "tunnel.connectFailed", long_name + ":" + std::to_string(nobody)},
        {"::1 after methods 2 and 0", bytes({5, 2, 2, 0}) + connect + bytes({4}) + std::string(15, '\0') +
                                          bytes({1}) + port_bytes(nobody),
         chosen + reply(4), "tunnel.connectFailed", "::1:" + std::to_string(nobody)},
    };
    std::uint16_t listen = free_port();
    auto session = open_on(*s_server, {rule(TunnelKind::Dynamic, listen)});
    ASSERT_TRUE(wait_states({"active"}));
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // exchange() returns nullopt when the dial or the send fails, which differs even from an
        // empty expected string, so a refused connection cannot pass for the SOCKS4 row.
        EXPECT_EQ(exchange(dial(listen), row.sent), row.received);
        // The count must be back at 0 as well as the error being there, because the error can be
        // published while the connection is still counted.
        auto matches = [&](const nlohmann::json& l) {
            const auto& e = l[0]["error"];
            // The size is checked before the parts are read, since indexing a const json array
            // past its end is undefined.
            if (l[0]["connections"] != 0 || e.size() < 2 || e[0]["code"] != row.code) return false;
            // The destination is compared as host, colon, port, with no brackets around an IPv6
            // host, as in "::1:" followed by the port.
            return row.code == "tunnel.connectFailed" ? e[0]["params"]["dest"] == row.text : e[1]["text"] == row.text;
        };
        ASSERT_TRUE(wait_list(matches)) << lists().back().dump();
        // A failed connection leaves its error on the rule but does not take the rule out of
        // "active".
        EXPECT_EQ(lists().back()[0]["state"], "active");
    }
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

// A client that says nothing, or stops halfway, is closed at the handshake
// limit and the rule's error says why; the slot is free again.
TEST_F(TunnelSocksTest, SilentClientsAreClosedAtTheHandshakeLimit) {
    std::uint16_t listen = free_port();
    // The limit is cut to 2 s so that three rows, each waiting it out, stay short. It is also well
    // under the 20 s receive limit that dial() sets, so the proxy's close is what should end each
    // read.
    auto session = open_on(*s_server, {rule(TunnelKind::Dynamic, listen)}, nullptr, {.handshake_limit = 2s});
    ASSERT_TRUE(wait_states({"active"}));
    struct Row {
        const char* name;
        std::string sent; // and then nothing, with the sending side left open
        std::string received;
    } rows[] = {
        {"nothing", "", ""},
        {"greeting only", bytes({5, 1, 0}), bytes({5, 0})},
        {"half a request", bytes({5, 1, 0, 5, 1}), bytes({5, 0})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int fd = dial(listen);
        ASSERT_GE(fd, 0);
        // Unlike exchange(), this leaves the sending side open. Shutting it would end the
        // handshake with "unexpected end of file" and the time limit would never be reached.
        ASSERT_TRUE(send_all(fd, r.sent));
        EXPECT_EQ(read_all(fd), r.received);
        ::close(fd);
        // The text carries the configured limit, so it has to change together with the 2 s given
        // to open_on().
        ASSERT_TRUE(wait_list([](const nlohmann::json& l) {
            const auto& e = l[0]["error"];
            return l[0]["connections"] == 0 && e.size() >= 2 && e[0]["code"] == "tunnel.socksProtocol" &&
                   e[1]["text"] == "no SOCKS5 request within 2 s";
        })) << lists().back().dump();
    }
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

} // namespace
} // namespace qarn::test
