// libFuzzer target for what an SFTP server sends, in three modes chosen by
// the first byte:
//  0: the channel's byte stream (packet framing, the version and limits
//     replies, replies matched to requests) fed in pieces: every request
//     is answered once, and every one still out when the stream fails;
//  1: NAME replies of a directory read: never more entries than the count
//     and the reply's bytes allow, "." and ".." never listed;
//  2: a file read through RemoteReader from a server whose answers (their
//     order, lengths, empty data, errors, end of file where the file goes
//     on) come from the input: a read that succeeds hands out exactly the
//     file. The server is a function here: a real one cannot be told to
//     answer in a chosen order.
#include "sftp/internal.hpp"
#include "sftp/protocol.hpp"
#include "sftp/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qarn;
using namespace qarn::sftp;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The input as a stream of choices; 0 once it is used up.
struct Choices {
    std::string_view data;
    std::size_t pos = 0;
    std::uint8_t u8() { return pos < data.size() ? static_cast<std::uint8_t>(data[pos++]) : 0; }
    bool done() const { return pos >= data.size(); }
};

void protocol(std::string_view input) {
    Choices in{input};
    int opened = 0;
    detail::SftpProtocol proto([&](Result<Limits>) { ++opened; });
    proto.start();
    std::map<std::uint32_t, int> answered; // by request number
    std::uint32_t requests = in.u8() % 8;
    for (std::uint32_t i = 0; i < requests; ++i) {
        answered[i] = 0;
        std::uint32_t cap = 5 + in.u8() * 16u;
        proto.request(wire::kStat, "x", cap, [&answered, i](Result<Packet>) { ++answered[i]; });
    }
    const std::size_t stride = in.u8() % 64 + 1; // the server's bytes arrive in pieces of this size
    while (!in.done() && !proto.failed()) {
        std::string_view piece = input.substr(in.pos, std::min(stride, input.size() - in.pos));
        in.pos += piece.size();
        proto.feed(piece);
    }
    if (proto.failed()) {
        for (auto& [reply, packet] : proto.take_ready()) reply(std::move(packet));
        for (auto& [i, count] : answered)
            if (count != 1) fail("a request of a failed stream was not answered once");
        if (!proto.error()) fail("a failed stream without its error");
        if (opened != 1) fail("the opening of a failed stream was not answered once");
    } else {
        for (auto& [i, count] : answered)
            if (count > 1) fail("a request answered twice");
    }
    if (opened > 1) fail("the opening answered twice");
    if (!proto.take_ready().empty()) fail("replies left after they were taken");
}

void names(std::string_view input) {
    std::vector<RawEntry> out;
    std::size_t bytes = 0;
    for (int round = 0; round < 2; ++round) {
        std::size_t before = out.size();
        auto added = add_dir_names(input, "/dir", out, bytes);
        if (!added.ok()) return;
        if (*added != (out.size() > before)) fail("added entries not reported");
        if ((out.size() - before) * 12 > input.size()) fail("more entries than the reply holds");
        for (std::size_t i = before; i < out.size(); ++i)
            if (out[i].name == "." || out[i].name == "..") fail("a dot entry listed");
        if (bytes > kMaxBytes) fail("names over their cap");
    }
}

// A server for RemoteReader: each batch is answered at once, in an order
// and with lengths from the input. End of file is answered where the file
// ends, and also, as a server under strain may, for an offset with bytes
// before it that the reader has not received yet.
struct Server {
    Choices in;
    std::string file;
    std::vector<bool> sent;   // bytes handed to the reader so far
    std::size_t answers = 0;

    bool gap_before(std::uint64_t offset) const {
        for (std::uint64_t i = 0; i < offset && i < sent.size(); ++i)
            if (!sent[i]) return true;
        return false;
    }

    Result<Packet> answer(const Request& r) {
        wire::Reader body(r.body);
        (void)body.str(); // handle
        std::uint64_t offset = body.u64().value();
        std::uint32_t want = body.u32().value();
        ++answers;
        std::uint8_t choice = answers > 20000 ? 0 : in.u8();
        auto status = [](std::uint32_t code) {
            return Packet{wire::kStatus, wire::Writer().u32(code).str("").str("").take()};
        };
        if (offset >= file.size()) return status(wire::kEof);
        switch (choice % 16) {
        case 1:
            if (gap_before(offset)) return status(wire::kEof);
            break;
        case 2: return Packet{wire::kData, wire::Writer().str("").take()}; // empty data
        case 3:
            if (choice == 3) return status(wire::kFailure);
            break;
        case 4:
            if (choice == 4) return Packet{wire::kData, wire::Writer().str(std::string(want + 1, 'x')).take()};
            break;
        default: break;
        }
        std::size_t n = std::min<std::size_t>(want, file.size() - offset);
        if (choice % 16 >= 8) n = std::min<std::size_t>(n, choice % 8 + 1); // short
        for (std::size_t i = 0; i < n; ++i) sent[offset + i] = true;
        return Packet{wire::kData, wire::Writer().str(std::string_view(file).substr(offset, n)).take()};
    }

    void serve(std::vector<Request> batch, const std::shared_ptr<Mailbox>& mailbox) {
        // The batch in an order from the input: each answer swapped with a later one.
        for (std::size_t i = 0; i + 1 < batch.size(); ++i)
            std::swap(batch[i], batch[i + in.u8() % (batch.size() - i)]);
        for (auto& r : batch) {
            if (r.type != wire::kRead) fail("a request that is no read");
            mailbox->put(r.tag, answer(r));
        }
    }
};

void reader(std::string_view input) {
    Choices head{input};
    std::uint32_t read_len = head.u8() % 64 + 1;
    std::size_t size = (std::size_t{head.u8()} << 4) | (head.u8() & 0x0F);
    std::size_t buf_len = head.u8() % 200 + 1;
    Server server{Choices{input.substr(head.pos)}, std::string(size, '\0'), std::vector<bool>(size), 0};
    for (std::size_t i = 0; i < size; ++i) server.file[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    RemoteReader r([&](std::vector<Request> batch, const std::shared_ptr<Mailbox>& mb) { server.serve(std::move(batch), mb); },
                   read_len, "h");
    std::string got;
    std::vector<char> buf(buf_len);
    for (int calls = 0;; ++calls) {
        if (calls > 100000) fail("the read does not end");
        auto n = r.read(buf);
        if (!n.ok()) return; // a failed read hands out nothing more
        if (*n == 0) break;
        got.append(buf.data(), *n);
        if (got.size() > server.file.size()) fail("more bytes than the file holds");
    }
    if (got != server.file) fail("a read that succeeded handed out other bytes than the file");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: protocol(input); break;
    case 1: names(input); break;
    default: reader(input); break;
    }
    return 0;
}
