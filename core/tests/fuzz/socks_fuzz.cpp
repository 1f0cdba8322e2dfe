// libFuzzer target for the SOCKS5 handshake parser. The first byte picks
// how the rest is cut into pieces (a client's bytes arrive in any split);
// every split must give the same outcome, the same reply bytes and the same
// count of bytes taken as feeding everything at once, never more than the
// handshake's own bytes, and an address read back to the bytes it came from.
#include "tunnel/socks.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using qarn::tunnel::Socks5Handshake;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Outcome {
    Socks5Handshake h;
    std::string reply;
    std::size_t taken = 0;
};

Outcome run(std::string_view input, unsigned piece) {
    Outcome o;
    while (o.taken < input.size() && o.h.status() == Socks5Handshake::Status::NeedMore) {
        auto part = input.substr(o.taken, piece);
        std::size_t n = o.h.feed(part, o.reply);
        if (n > part.size()) fail("took more than it was given");
        if (n == 0) break;
        o.taken += n;
    }
    if (o.h.status() == Socks5Handshake::Status::NeedMore) o.h.fail_io("end of input");
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned piece = data[0] % 16 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    Outcome whole = run(input, static_cast<unsigned>(input.size() + 1));
    Outcome split = run(input, piece);
    if (whole.h.status() != split.h.status()) fail("the split changed the outcome");
    if (whole.reply != split.reply) fail("the split changed the reply");
    if (whole.taken != split.taken) fail("the split changed the bytes taken");
    // Greeting, at most 255 methods, request, at most 255 address bytes, port.
    if (whole.taken > 2 + 255 + 4 + 1 + 255 + 2) fail("took more than a handshake");
    if (whole.reply.size() > 12) fail("reply too long");
    const auto& h = whole.h;
    if (h.status() == Socks5Handshake::Status::Failed) {
        if (h.error().text().empty()) fail("an error without text");
        return 0;
    }
    if (h.status() != Socks5Handshake::Status::Done) fail("neither done nor failed at the end");
    if (h.host().empty()) fail("done without a host");
    if (whole.reply != std::string("\x05\x00", 2)) fail("done with another reply than the method selection");
    // The request's address type follows the methods; its address bytes
    // sit just before the port.
    const std::size_t methods = static_cast<std::uint8_t>(input[1]);
    const auto atyp = static_cast<std::uint8_t>(input[2 + methods + 3]);
    const std::size_t end = whole.taken - 2;
    if (atyp == 4) {
        std::uint8_t back[16];
        if (inet_pton(AF_INET6, h.host().c_str(), back) != 1) fail("IPv6 text does not parse");
        if (end < 16 || std::memcmp(back, input.data() + end - 16, 16) != 0) fail("IPv6 text is another address");
        const std::string again = qarn::tunnel::ipv6_text(back);
        if (again != h.host()) fail("IPv6 text changed on a second round");
    }
    const auto port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(input[end]) << 8 |
                                                 static_cast<std::uint8_t>(input[end + 1]));
    if (port != h.port()) fail("port is not the request's");
    return 0;
}
