// RemoteReader against an in-memory server that answers each batch as it is
// sent, with the quirks a server may have: short, reordered, empty and
// withheld replies, ends of file answered early or for a hole.
#include "sftp/quirks.hpp"
#include "sftp/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace qarn::test {
namespace {

using sftp::Mailbox;
using sftp::Packet;
using sftp::Request;
namespace wire = sftp::wire;

// Plays the server side of RemoteReader without threads or sockets: send() takes a batch, answer()
// builds each reply, and all but a withheld front are in the mailbox before send() returns. The
// counters carry over from batch to batch, so one instance serves one read of one file.
struct FakeServer {
    std::uint32_t len = 32768; // the reader's request size
    std::string content;
    sftp_server::Quirks q;
    std::optional<std::uint64_t> hole; // EOF for a READ at exactly this offset
    // served is the furthest offset that data was given up to, the mark the early end of file is
    // measured from. served_beyond_front adds up the bytes given at offsets of one request size or
    // more, and decides when a withheld front goes out.
    std::uint64_t served = 0, served_beyond_front = 0;
    std::size_t out = 0, max_out = 0, reads = 0, data_replies = 0;
    std::optional<Request> front; // the withheld READ at offset 0

    Packet eof() const { return Packet{wire::kStatus, wire::Writer().u32(wire::kEof).str("End of file").str("").take()}; }

    Packet answer(std::uint64_t offset, std::uint32_t len) {
        if (hole && offset == *hole) return eof();
        // With early_eof 1 in a reversed batch, a READ at 32768 comes before the one at 0 while
        // served is still 0; 32768 is above 0 + 1, so it gets end of file although the content
        // goes on.
        if (q.early_eof > 0 && offset > served + q.early_eof) return eof();
        if (offset >= content.size()) return eof();
        std::size_t n = std::min<std::size_t>({len, content.size() - offset, q.read_cap ? q.read_cap : len});
        // Only replies that reach this point are counted, not ends of file. With empty_data 3 the
        // third, sixth and ninth of them lose their bytes.
        if (q.empty_data > 0 && ++data_replies % q.empty_data == 0) n = 0;
        served = std::max<std::uint64_t>(served, offset + n);
        if (offset >= len) served_beyond_front += n;
        return Packet{wire::kData, wire::Writer().str(std::string_view(content).substr(offset, n)).take()};
    }

    void send(std::vector<Request> batch, const std::shared_ptr<Mailbox>& mb) {
        out += batch.size();
        // The peak is taken before anything in the batch is answered, so it includes a front still
        // withheld from an earlier batch.
        max_out = std::max(max_out, out);
        if (q.reorder > 0) std::reverse(batch.begin(), batch.end());
        for (auto& r : batch) {
            ++reads;
            wire::Reader in(r.body);
            (void)in.str();
            // Offset and length are copied out first, because a withheld request is moved into
            // front together with its body.
            std::uint64_t offset = *in.u64();
            std::uint32_t len = *in.u32();
            if (q.withhold_first_read && offset == 0 && !front) {
                front = std::move(r);
                continue;
            }
            --out;
            mb->put(r.tag, answer(offset, len));
        }
        // The front is let go once every byte the pipeline can hold behind it has gone out.
        std::uint64_t behind =
            std::min<std::uint64_t>(content.size(), sftp::RemoteReader::depth_for(len) * std::uint64_t{len}) -
            std::min<std::uint64_t>(content.size(), len);
        // For content no longer than one request, behind is 0 and the front goes out in the same
        // call. Otherwise an empty file, which has no later bytes to count, would leave the reader
        // without an answer.
        if (front && served_beyond_front >= behind) {
            --out;
            mb->put(front->tag, answer(0, len));
            front.reset();
            // front is empty again after the reset, so without clearing the flag another READ at
            // offset 0 would be withheld as well.
            q.withhold_first_read = false;
        }
    }
};

// The whole file through a buffer of 256 KiB, or the first failure.
Result<std::string> read_all(FakeServer& server) {
    sftp::RemoteReader reader([&](std::vector<Request> b, const std::shared_ptr<Mailbox>& mb) { server.send(std::move(b), mb); },
                              server.len, "h");
    // The buffer holds eight requests of 32768 bytes, or one of 261120 with a little room left. A
    // read of 0 bytes is the end of the file; TRY hands a failure straight to the caller.
    std::string out, buf(262144, '\0');
    for (;;) {
        std::size_t n = TRY(reader.read(buf));
        if (n == 0) return out;
        out.append(buf, 0, n);
    }
}

// The seed fixes the sequence, so a failing size fails again with the same bytes.
std::string reader_random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

TEST(SftpReader, EveryQuirkDeliversTheWholeFile) {
    struct Row {
        const char* name;
        sftp_server::Quirks q;
    };
    const Row rows[] = {
        {"as asked", {}},
        {"1 byte a reply", {.read_cap = 1}},
        {"10,000 bytes a reply", {.read_cap = 10000}},
        {"32,000 bytes a reply", {.read_cap = 32000}},
        {"reversed batches", {.reorder = 64}},
        {"early end of file", {.early_eof = 65536}},
        {"every third reply empty", {.empty_data = 3}},
        {"front withheld, rest short", {.read_cap = 7, .withhold_first_read = true}},
        {"short, reversed and early ends", {.read_cap = 10000, .reorder = 64, .early_eof = 1}},
    };
    // Requests of 32 KiB (any server) and of 255 KiB (OpenSSH's limits).
    for (std::uint32_t len : {32768u, 261120u}) {
        for (const Row& row : rows) {
            // The sizes cover the empty file, a file just under the 10,000 byte cap, and one that
            // ends inside a request: 100000 is three requests of 32768 and 1696 bytes more.
            for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{9999}, std::size_t{100000}, std::size_t{3} << 20}) {
                FakeServer server;
                server.len = len;
                server.content = reader_random_bytes(size, static_cast<unsigned>(size));
                server.q = row.q;
                auto got = read_all(server);
                ASSERT_TRUE(got.ok()) << row.name << " " << len << " " << size << ": " << got.error().debug();
                EXPECT_TRUE(*got == server.content) << row.name << " " << len << " " << size << ": " << got->size() << " bytes";
                EXPECT_LE(server.max_out, sftp::RemoteReader::depth_for(len)) << row.name << " " << len << " " << size;
            }
        }
    }
}

// A server that answers end of file for one offset in the middle ends the
// file there, once every byte before it is in, however it answers the rest.
TEST(SftpReader, EndOfFileRightAfterTheLastByteEndsTheFile) {
    // With replies capped at 5000 bytes, 5000 is where the rest of the first request begins, and
    // 32768 is the start of the second, whose end of file can arrive while bytes before it are
    // still missing. The last hole puts the same short-reply case 70 requests into the file.
    for (std::uint64_t hole : {std::uint64_t{0}, std::uint64_t{5000}, std::uint64_t{32768}, std::uint64_t{32768} * 70 + 5000}) {
        FakeServer server;
        server.content = reader_random_bytes(4u << 20, 3);
        server.q.read_cap = 5000;
        server.hole = hole;
        auto got = read_all(server);
        ASSERT_TRUE(got.ok()) << hole << ": " << got.error().debug();
        EXPECT_TRUE(*got == server.content.substr(0, hole)) << hole << ": " << got->size() << " bytes";
    }
}

TEST(SftpReader, FaultyRepliesFailTheRead) {
    struct Row {
        const char* name;
        std::function<Packet(std::uint32_t len)> reply;
        const char* text;
    };
    const Row rows[] = {
        {"always empty", [](std::uint32_t) { return Packet{wire::kData, wire::Writer().str("").take()}; }, "no data 8 times"},
        {"more than asked", [](std::uint32_t len) { return Packet{wire::kData, wire::Writer().str(std::string(len + 1, 'x')).take()}; },
         "more data than asked for"},
        {"refused", [](std::uint32_t) { return Packet{wire::kStatus, wire::Writer().u32(wire::kPermissionDenied).str("nope").str("").take()}; },
         "nope"},
        {"status OK", [](std::uint32_t) { return Packet{wire::kStatus, wire::Writer().u32(wire::kOk).str("").str("").take()}; },
         "read answered OK"},
        {"a handle", [](std::uint32_t) { return Packet{wire::kHandle, wire::Writer().str("h").take()}; }, "expected data"},
    };
    for (const Row& row : rows) {
        // Counts the requests sent, so that the test also shows that a faulty server cannot make
        // the reader ask without end.
        std::size_t sent = 0;
        sftp::RemoteReader reader(
            [&](std::vector<Request> batch, const std::shared_ptr<Mailbox>& mb) {
                for (auto& r : batch) {
                    ++sent;
                    mb->put(r.tag, row.reply(32768));
                }
            },
            32768, "h");
        std::string buf(1000, '\0');
        auto r = reader.read(buf);
        ASSERT_FALSE(r.ok()) << row.name;
        EXPECT_NE(r.error().display().find(row.text), std::string::npos) << row.name << ": " << r.error().display();
        // Bounds the empty row above all: eight empty answers are allowed before the failure, for
        // at most kInFlight requests at a time.
        EXPECT_LE(sent, 8 * sftp::RemoteReader::kInFlight) << row.name;
    }
}

} // namespace
} // namespace qarn::test
