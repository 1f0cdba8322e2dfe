// Channels and events: messages from the back end to the page, carried to
// the web-process extension as user messages (binary as a GVariant byte
// array, so nothing is base64-encoded on the way).
#include "shell/gui_thread.hpp"
#include "shell/shell_app.hpp"

#include <charconv>
#include <cstring>
#include <optional>

namespace qarn::shell {
namespace {

// GVariant strings must be UTF-8; the writers already ensure it, this keeps a
// stray byte from turning into a lost message.
std::string utf8(std::string text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

std::optional<std::uint64_t> channel_id(std::string_view ref) {
    if (!ref.starts_with(kChannelPrefix)) return std::nullopt;
    std::string_view digits = ref.substr(kChannelPrefix.size());
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return id;
}

class PageChannel final : public Channel {
public:
    PageChannel(Shell& shell, std::uint64_t id, std::uint64_t generation)
        : m_shell(shell), m_id(id), m_generation(generation) {}
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;
    ~PageChannel() override {
        if (m_ack_token) m_shell.forget_acks(m_id, m_ack_token);
        if (m_close_token) m_shell.forget_close(m_id, m_close_token);
    }

    void on_acknowledged(std::function<void(const Acknowledgement&)> fn) override {
        if (m_ack_token) m_shell.forget_acks(m_id, m_ack_token);
        m_ack_token = fn ? m_shell.watch_acks(m_generation, m_id, std::move(fn)) : 0;
    }

    void on_closed(std::function<void()> fn) override {
        if (m_close_token) m_shell.forget_close(m_id, m_close_token);
        m_close_token = fn ? m_shell.watch_close(m_generation, m_id, std::move(fn)) : 0;
    }

    bool send_bytes(std::span<const std::uint8_t> bytes) override {
        if (!live()) return false;
        // The parameters are built already serialized: "(tay)" is the id's
        // 8 bytes followed by the data (a last member needs no framing), so
        // the data is copied once here and WebKit sends this buffer as is.
        auto* buffer = static_cast<std::uint8_t*>(g_malloc(sizeof(std::uint64_t) + bytes.size()));
        std::memcpy(buffer, &m_id, sizeof m_id);
        if (!bytes.empty()) std::memcpy(buffer + sizeof m_id, bytes.data(), bytes.size());
        GBytes* data = g_bytes_new_take(buffer, sizeof(std::uint64_t) + bytes.size());
        GVariant* params = g_variant_new_from_bytes(G_VARIANT_TYPE("(tay)"), data, TRUE);
        g_bytes_unref(data);
        return deliver("qarn.bin", params);
    }

    bool send_json(std::string json_text) override {
        if (!live()) return false;
        return deliver("qarn.json", g_variant_new("(ts)", m_id, utf8(std::move(json_text)).c_str()));
    }

private:
    bool live() const { return m_shell.generation() == m_generation; }

    bool deliver(const char* name, GVariant* params) {
        g_variant_ref_sink(params);
        Shell* shell = &m_shell;
        std::uint64_t gen = m_generation;
        post_gui([shell, gen, name, params]() {
            shell->send_to_page(gen, webkit_user_message_new(name, params));
            g_variant_unref(params);
        });
        return true;
    }

    Shell& m_shell;
    std::uint64_t m_id;
    std::uint64_t m_generation;
    std::uint64_t m_ack_token = 0;
    std::uint64_t m_close_token = 0;
};

} // namespace

void Shell::page_replaced() {
    std::map<std::uint64_t, AckReceiver> dropped; // released outside the lock
    std::map<std::uint64_t, CloseReceiver> dropped_closes;
    std::lock_guard lock(m_channels_mutex);
    m_generation.fetch_add(1);
    m_channel_ids.clear();
    dropped.swap(m_acks);
    dropped_closes.swap(m_closes);
}

// A channel that was resolved and is no longer current has been closed by
// the page, or its page has gone: the receiver runs at once.
std::uint64_t Shell::watch_close(std::uint64_t generation, std::uint64_t id, std::function<void()> fn) {
    {
        std::lock_guard lock(m_channels_mutex);
        if (generation == m_generation.load() && m_channel_ids.contains(id)) {
            std::uint64_t token = m_next_token++;
            m_closes.insert_or_assign(id, CloseReceiver{token, std::move(fn)});
            return token;
        }
    }
    fn();
    return 0;
}

void Shell::forget_close(std::uint64_t id, std::uint64_t token) {
    std::function<void()> dropped;
    std::lock_guard lock(m_channels_mutex);
    auto it = m_closes.find(id);
    if (it == m_closes.end() || it->second.token != token) return;
    dropped = std::move(it->second.fn);
    m_closes.erase(it);
}

// The receiver runs without the lock: it may close a session, which may
// drop channels in turn.
bool Shell::close_channel(std::string_view ref) {
    auto id = channel_id(ref);
    if (!id) return false;
    std::function<void()> fn;
    {
        std::lock_guard lock(m_channels_mutex);
        if (!m_channel_ids.erase(*id)) return false;
        if (auto it = m_closes.find(*id); it != m_closes.end()) {
            fn = std::move(it->second.fn);
            m_closes.erase(it);
        }
    }
    if (fn) fn();
    return true;
}

std::uint64_t Shell::watch_acks(std::uint64_t generation, std::uint64_t id,
                                std::function<void(const Acknowledgement&)> fn) {
    std::lock_guard lock(m_channels_mutex);
    if (generation != m_generation.load()) return 0;
    std::uint64_t token = m_next_token++;
    m_acks.insert_or_assign(id, AckReceiver{token, std::move(fn)});
    return token;
}

void Shell::forget_acks(std::uint64_t id, std::uint64_t token) {
    std::function<void(const Acknowledgement&)> dropped;
    std::lock_guard lock(m_channels_mutex);
    auto it = m_acks.find(id);
    if (it == m_acks.end() || it->second.token != token) return;
    dropped = std::move(it->second.fn);
    m_acks.erase(it);
}

// The receiver runs without the lock: it may wake a session, which may
// resolve or drop channels in turn.
bool Shell::acknowledge(std::string_view ref, const Acknowledgement& ack) {
    auto id = channel_id(ref);
    if (!id) return false;
    std::function<void(const Acknowledgement&)> fn;
    {
        std::lock_guard lock(m_channels_mutex);
        if (!m_channel_ids.contains(*id)) return false;
        if (auto it = m_acks.find(*id); it != m_acks.end()) fn = it->second.fn;
    }
    if (fn) fn(ack);
    return true;
}

// Channel references are recorded as the page passes them, so a reference
// resolved later (inside a task) still belongs to the page that sent it.
void Shell::note_channels(std::string_view args) {
    std::string_view marker = "\"__qarn_channel__:";
    for (std::size_t at = args.find(marker); at != std::string_view::npos; at = args.find(marker, at + 1)) {
        std::size_t start = at + 1;
        std::size_t end = args.find('"', start);
        if (end == std::string_view::npos) break;
        if (auto id = channel_id(args.substr(start, end - start))) {
            std::lock_guard lock(m_channels_mutex);
            m_channel_ids.insert(*id);
        }
    }
}

ChannelPtr Shell::channel(std::string_view ref) {
    auto id = channel_id(ref);
    if (!id) return nullptr;
    std::lock_guard lock(m_channels_mutex);
    if (!m_channel_ids.contains(*id)) return nullptr;
    return std::make_shared<PageChannel>(*this, *id, m_generation.load());
}

void Shell::send_to_page(std::uint64_t gen, WebKitUserMessage* msg) {
    g_object_ref_sink(msg);
    if (gen == generation()) webkit_web_view_send_message_to_page(m_view, msg, nullptr, nullptr, nullptr);
    g_object_unref(msg);
}

void Shell::emit(const std::string& name, std::string payload_json) {
    GVariant* params = g_variant_ref_sink(g_variant_new("(ss)", utf8(name).c_str(), utf8(std::move(payload_json)).c_str()));
    post_gui([this, params]() {
        std::uint64_t gen = generation();
        if (gen != 0) send_to_page(gen, webkit_user_message_new("qarn.event", params));
        g_variant_unref(params);
    });
}

} // namespace qarn::shell
