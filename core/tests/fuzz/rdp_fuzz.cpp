// libFuzzer target for what the remote-desktop side takes from FreeRDP, in
// modes chosen by the first byte:
//  0: the server's clipboard text (UTF-16LE): decoded as a plain decoder
//     written here decodes it, and our own text (CR LF taken as LF) through
//     the server's form and back has each line break as CR LF and every
//     other character as it was, a lone CR before a line break included;
//  1: the clipboard channel's chunks through the ChunkGate: no message over
//     the cap and no byte past the announced length goes on, a message
//     within the cap goes on whole;
//  2: the clipboard state and its queue under server events, page texts,
//     failing channel calls and the clock: one request for the server's
//     text at a time (unless the open one is overdue), every copy on the
//     server's side followed by a request, every data request answered
//     once with our text, the page left with the newest remote text;
//  3: update rectangles merged, clamped, cut into frames and written as
//     pixel runs: the frame is the image's pixels, opaque, and the runs
//     decode to the frame;
//  4: a server certificate (DER, wrapped as PEM here; 5: the PEM text as
//     it comes): the key pinned is the certificate's subjectPublicKey as
//     OpenSSL reads it, and its fingerprint the documented form.
#include "fuzz_support.hpp"

#include "events/pixel_runs.hpp"
#include "rdp/clipboard.hpp"
#include "rdp/desktop.hpp"
#include "rdp/pin.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qarn;
using namespace qarn::rdp;
using qarn::fuzz::Choices;
using qarn::fuzz::fail;

// UTF-16LE up to the first NUL unit (or every whole unit), as UTF-8;
// nullopt at an unpaired surrogate.
std::optional<std::string> reference_utf16(std::string_view b) {
    std::vector<std::uint32_t> units;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        std::uint32_t u = static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8;
        if (u == 0) break;
        units.push_back(u);
    }
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t c = units[i];
        if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Every LF as CR LF (a CR before it is a character of its own).
std::string crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void clip_text(std::string_view input) {
    auto got = text_from_server(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    auto want = reference_utf16(input);
    if (got != want) fail("the server's text decoded otherwise than UTF-16LE reads", input);
    if (!got) return;
    // The decoded text back to the server: a NUL-free text, so it comes back whole.
    std::vector<std::uint8_t> sent = text_for_server(*got);
    if (sent.size() < 2 || sent[sent.size() - 1] != 0 || sent[sent.size() - 2] != 0)
        fail("the text for the server does not end in a NUL unit", *got);
    auto back = text_from_server(sent.data(), sent.size());
    if (!back || *back != crlf(lf_line_breaks(*got)))
        fail("our text through the server's form came back changed", *got);
    if (lf_line_breaks(*back) != lf_line_breaks(*got)) fail("line breaks changed on the way back", *got);
}

void chunk_gate(std::string_view input) {
    Choices in{input};
    const std::size_t limit = in.u8() % 64 + 1;
    ChunkGate gate(limit);
    bool open = false;                 // a message that passes is in progress (model)
    std::size_t total = 0, passed = 0; // of the current message
    bool within = false;               // the current message was announced within the cap
    while (!in.done()) {
        const std::uint32_t flags = in.u8() & 0x03;
        const std::size_t size = in.u8() % 80;
        const std::size_t announced = in.u8() % 80;
        if (flags & ChunkGate::kFirst) {
            total = announced;
            passed = 0;
            within = announced <= limit;
            open = within;
        }
        const bool ok = gate.pass(flags, size, announced);
        // A chunk the model lets through must pass; one it holds back must not.
        const bool expected = open && size <= total - passed;
        if (ok != expected) fail("the gate let through otherwise than the message's length allows", input);
        if (ok) {
            passed += size;
            if (!within || passed > total || total > limit) fail("bytes past the cap or the announced length passed");
            if (flags & ChunkGate::kLast) open = false;
        } else {
            open = false;
        }
    }
}

// The clipboard channel as the state sees it, recording what it is asked.
struct FakeChannel final : ClipChannel {
    bool ready = false;
    bool fail_calls = false;
    int attempts = 0; // requests for the server's text, failed ones included
    std::vector<std::optional<std::vector<std::uint8_t>>> replies;
    std::vector<bool> offers;
    bool initialised() const override { return ready; }
    Result<void> copy(bool offer_text) override {
        offers.push_back(offer_text);
        if (fail_calls) return AnyError::text("the channel failed");
        return qarn::ok();
    }
    Result<void> paste() override {
        ++attempts;
        if (fail_calls) return AnyError::text("the channel failed");
        return qarn::ok();
    }
    Result<void> reply(const std::optional<std::vector<std::uint8_t>>& data) override {
        replies.push_back(data);
        if (fail_calls) return AnyError::text("the channel failed");
        return qarn::ok();
    }
};

std::string small_text(Choices& in) {
    std::string t(in.piece(12));
    for (char& c : t)
        c = "ab\r\n"[static_cast<unsigned char>(c) % 4];
    return t;
}

// The clipboard state beside a model of what it must do.
struct ClipModel {
    using Clock = ClipboardState::Clock;
    FakeChannel channel;
    ClipboardState state;
    ClipboardOutbox out;
    Clock::time_point now{};
    std::optional<Clock::time_point> open_since; // our request for the server's text
    bool copy_waits = false;                     // a server copy not yet asked for
    bool announce_waits = false;                 // a page text not yet announced
    std::optional<std::string> local, last_remote, newest;

    bool overdue() const { return !open_since || now - *open_since >= kPasteAnswerLimit; }

    void set_local(std::string t) {
        const std::size_t offers = channel.offers.size();
        (void)state.set_local(t, channel);
        if (!t.empty() && local != t && last_remote != t) {
            local = t;
            last_remote.reset();
            if (channel.ready && channel.offers.size() != offers + 1) fail("a new page text not announced");
            if (!channel.ready) announce_waits = true;
        }
        check_offers(offers);
    }

    void check_offers(std::size_t before) {
        for (std::size_t i = before; i < channel.offers.size(); ++i)
            if (channel.offers[i] != local.has_value()) fail("a format list that does not say whether we offer text");
    }

    void handle(ClipEvent event) {
        const int attempts = channel.attempts;
        const std::size_t replies = channel.replies.size(), offers = channel.offers.size();
        const bool answer =
            std::holds_alternative<clip::RemoteText>(event) || std::holds_alternative<clip::PasteFailed>(event);
        const bool taken = answer && open_since.has_value();
        const bool start = std::holds_alternative<clip::RequestFormatList>(event);
        const bool ready = std::holds_alternative<clip::Ready>(event);
        const bool copy = std::holds_alternative<clip::RemoteCopy>(event) && channel.ready;
        if (ready) channel.ready = true;
        if (start) {
            open_since.reset();
            copy_waits = false;
        }
        if (auto* text = std::get_if<clip::RemoteText>(&event); text && taken) {
            newest = last_remote = lf_line_breaks(text->text);
            local.reset();
        }
        const auto* request = std::get_if<clip::FormatDataRequest>(&event);
        const std::optional<std::uint32_t> asked = request ? std::optional(request->format) : std::nullopt;
        const bool was_overdue = overdue();
        (void)state.handle(std::move(event), channel, out, now);

        if (asked) {
            if (channel.replies.size() != replies + 1) fail("a data request not answered once");
            const auto& r = channel.replies.back();
            const bool ours = *asked == kUnicodeText && local;
            if (r.has_value() != ours || (ours && *r != text_for_server(*local)))
                fail("a data request answered with other than our text");
        } else if (channel.replies.size() != replies) {
            fail("a reply that nothing asked for");
        }
        if (start && channel.offers.size() != offers + 1) fail("a channel start without our format list");
        if (start) announce_waits = false;
        if (ready && announce_waits && channel.offers.size() != offers + 1) fail("a waiting page text not announced");
        if (ready) announce_waits = false;
        check_offers(offers);
        if (state.local() != local) fail("the text offered differs from the newest page text");

        if (channel.attempts > attempts + 1) fail("the server's text asked for twice at once");
        if (channel.attempts == attempts + 1) {
            if (!was_overdue && !taken) fail("a second request while one is open and not overdue");
            open_since = channel.fail_calls ? std::nullopt : std::optional(now);
            copy_waits = false;
            return;
        }
        if (copy && was_overdue) fail("a copy on the server's side not asked for");
        if (copy) copy_waits = true;
        if (taken) {
            if (copy_waits) fail("a copy that waited for the answer not asked for after it");
            open_since.reset();
        }
    }
};

// The events go through the ClipQueue, as the channel's callbacks queue
// them, and are handled when the loop drains it.
void clipboard_state(std::string_view input) {
    Choices in{input};
    ClipModel m;
    ClipQueue queue;
    std::deque<std::size_t> shadow; // the kinds queued, in order
    auto drain = [&] {
        while (auto e = queue.pop()) {
            if (shadow.empty() || e->index() != shadow.front()) fail("the queue gave events out of order");
            shadow.pop_front();
            m.handle(std::move(*e));
        }
        if (!shadow.empty()) fail("the queue lost events");
    };
    for (int steps = 0; !in.done() && steps < 400; ++steps) {
        const std::uint8_t op = in.u8();
        m.channel.fail_calls = op >= 0xF0;
        ClipEvent event;
        switch (op % 10) {
        case 0:
            m.set_local(small_text(in));
            continue;
        case 1:
            m.now += std::chrono::seconds(in.u8() % 40);
            continue;
        case 2:
            drain();
            continue;
        case 3:
            event = clip::RequestFormatList{};
            break;
        case 4:
            event = clip::Ready{};
            break;
        case 5:
        case 6:
            event = clip::RemoteCopy{};
            break;
        case 7:
            event = clip::FormatDataRequest{in.u8() % 2 ? kUnicodeText : in.u8()};
            break;
        case 8:
            event = clip::RemoteText{small_text(in)};
            break;
        default:
            event = clip::PasteFailed{};
            break;
        }
        const bool answer =
            std::holds_alternative<clip::RemoteText>(event) || std::holds_alternative<clip::PasteFailed>(event);
        const bool copy = std::holds_alternative<clip::RemoteCopy>(event);
        ClipQueue::Pushed want = ClipQueue::Pushed::Queued;
        if (copy && std::find(shadow.begin(), shadow.end(), event.index()) != shadow.end())
            want = ClipQueue::Pushed::Merged;
        else if (!answer && shadow.size() >= ClipQueue::kClipQueueLimit)
            want = ClipQueue::Pushed::Dropped;
        const std::size_t kind = event.index();
        if (queue.push(std::move(event)) != want) fail("the queue merged or dropped otherwise than its rule");
        if (want == ClipQueue::Pushed::Queued) shadow.push_back(kind);
    }
    drain();
    auto [events, received] = runtime::make_queue<events::SessionEvent>();
    m.out.flush(nullptr, events);
    std::optional<std::string> delivered;
    for (auto p = received.try_pop(); p.item; p = received.try_pop())
        if (auto* c = std::get_if<events::Clipboard>(&*p.item)) delivered = c->text;
    if (delivered != m.newest) fail("the page did not end with the newest remote text");
}

// Pixel runs back to pixels.
std::vector<std::uint8_t> decode_runs(const std::uint8_t* runs, std::size_t bytes, std::size_t pixels) {
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    auto word = [&] {
        if (at + 4 > bytes) fail("runs end inside a word");
        std::uint32_t v;
        std::memcpy(&v, runs + at, 4);
        at += 4;
        return v;
    };
    while (at < bytes) {
        std::uint32_t head = word();
        std::uint32_t count = head & 0x7FFFFFFF;
        if (count == 0) fail("a run of no pixels");
        if (out.size() / 4 + count > pixels) fail("runs of more pixels than the frame");
        if (head & 0x80000000u) {
            if (count < events::kShortestRun) fail("a run shorter than the shortest");
            std::uint32_t v = word();
            for (std::uint32_t i = 0; i < count; ++i)
                out.insert(out.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 4);
        } else {
            if (at + std::size_t{count} * 4 > bytes) fail("a literal past the end of the runs");
            out.insert(out.end(), runs + at, runs + at + std::size_t{count} * 4);
            at += std::size_t{count} * 4;
        }
    }
    return out;
}

void frames(std::string_view input) {
    Choices in{input};
    const std::uint32_t width = in.u8() % 48 + 1, height = in.u8() % 48 + 1;
    const std::uint32_t stride = width * 4 + (in.u8() % 3) * 4;
    std::vector<std::uint8_t> image(std::size_t{stride} * height);
    // The image from a few colours, so that runs happen.
    const std::uint8_t palette = in.u8() % 4 + 1;
    for (auto& b : image)
        b = static_cast<std::uint8_t>(in.u8() % palette * 85);
    std::optional<detail::Dirty> dirty;
    for (int rects = in.u8() % 4 + 1; rects > 0; --rects) {
        detail::Dirty r{in.u16(), in.u16(), in.u16(), in.u16()};
        if (in.u8() % 2) { // mostly within the image
            r.left %= width + 2, r.right %= width + 2, r.top %= height + 2, r.bottom %= height + 2;
        }
        dirty = dirty ? detail::merge(*dirty, r) : r;
    }
    auto frame = detail::cut_frame(image.data(), width, height, stride, *dirty);
    if (!frame) fail("no frame from an image");
    if (frame->width == 0 || frame->height == 0) fail("an empty frame");
    if (frame->x + frame->width > width || frame->y + frame->height > height) fail("a frame outside the image");
    if (frame->rgba.size() != std::size_t{frame->width} * frame->height * 4) fail("a frame of the wrong size");
    const detail::Dirty c = detail::clamp_into(*dirty, width, height);
    if (c.left != frame->x || c.top != frame->y) fail("the frame is not where the rectangle was clamped");
    for (std::uint32_t y = 0; y < frame->height; ++y)
        for (std::uint32_t x = 0; x < frame->width; ++x)
            for (int k = 0; k < 4; ++k) {
                const std::uint8_t want =
                    k == 3 ? 255 : image[std::size_t{frame->y + y} * stride + std::size_t{frame->x + x} * 4 + k];
                if (frame->rgba[(std::size_t{y} * frame->width + x) * 4 + k] != want)
                    fail("a frame pixel differs from the image's, or is not opaque");
            }
    const std::size_t pixels = frame->rgba.size() / 4;
    std::vector<std::uint8_t> runs(events::runs_bound(pixels));
    const std::size_t n = events::put_runs(frame->rgba.data(), pixels, runs.data());
    if (n > runs.size() || n % 4 != 0) fail("runs past their bound");
    if (decode_runs(runs.data(), n, pixels) != frame->rgba) fail("the runs decode to other pixels");
}

std::string base64(std::string_view der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    out.resize(static_cast<std::size_t>(n));
    std::string lines;
    for (std::size_t i = 0; i < out.size(); i += 64)
        lines += out.substr(i, 64) + "\n";
    return lines;
}

void certificate(std::string_view pem, std::optional<std::string_view> der) {
    auto key = subject_public_key(pem);
    if (der) {
        // The key as OpenSSL's own reader of the DER gives it.
        const auto* p = reinterpret_cast<const unsigned char*>(der->data());
        std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())),
                                                         &X509_free);
        const ASN1_BIT_STRING* bits = cert ? X509_get0_pubkey_bitstr(cert.get()) : nullptr;
        if (bits && key.ok()) {
            std::string want(reinterpret_cast<const char*>(bits->data), static_cast<std::size_t>(bits->length));
            if (*key != want) fail("the pinned key is not the certificate's subjectPublicKey");
        }
        if (!cert && key.ok()) fail("a key from a certificate that does not decode");
    }
    if (!key.ok()) {
        if (key.error().display().empty()) fail("a refused certificate without a reason");
        return;
    }
    const std::string f = hex_fingerprint(*key);
    if (f.size() != 95) fail("a fingerprint of the wrong length", f);
    for (std::size_t i = 0; i < f.size(); ++i) {
        const bool colon = i % 3 == 2;
        if (colon != (f[i] == ':') || (!colon && !std::strchr("0123456789ABCDEF", f[i])))
            fail("a fingerprint not in upper-case hex pairs", f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view input = qarn::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 6) {
    case 0:
        clip_text(input);
        break;
    case 1:
        chunk_gate(input);
        break;
    case 2:
        clipboard_state(input);
        break;
    case 3:
        frames(input);
        break;
    case 4:
        certificate("-----BEGIN CERTIFICATE-----\n" + base64(input) + "-----END CERTIFICATE-----\n", input);
        break;
    default:
        certificate(input, std::nullopt);
        break;
    }
    return 0;
}
