// The session on its thread once the connection sequence is through: the
// wait for registration, the first DesktopSize, frames cut from GDI's dirty
// region, and the end. FreeRDP and the command queue are waited on together
// (the queue sets a WinPR event when something arrives).
#include "rdp/desktop.hpp"
#include "rdp/freerdp_layer.hpp"

#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <winpr/synch.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

namespace qarn::rdp::detail {

Dirty merge(const Dirty& a, const Dirty& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

Dirty clamp_into(Dirty r, std::uint32_t width, std::uint32_t height) {
    auto at_most = [](std::uint16_t v, std::uint32_t limit) {
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, limit));
    };
    return {at_most(r.left, width - 1), at_most(r.top, height - 1), at_most(std::max(r.right, r.left), width - 1),
            at_most(std::max(r.bottom, r.top), height - 1)};
}

std::size_t rgba_size(const Dirty& r) {
    return std::size_t{r.right - r.left + 1u} * (r.bottom - r.top + 1u) * 4;
}

std::optional<events::Frame> cut_frame(const std::uint8_t* image, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t stride, Dirty rect) {
    if (width == 0 || height == 0 || !image) return std::nullopt;
    Dirty r = clamp_into(rect, width, height);
    events::Frame f;
    f.x = r.left;
    f.y = r.top;
    f.width = static_cast<std::uint16_t>(r.right - r.left + 1);
    f.height = static_cast<std::uint16_t>(r.bottom - r.top + 1);
    std::size_t row_bytes = std::size_t{f.width} * 4;
    f.rgba.resize(rgba_size(r));
    std::uint8_t* out = f.rgba.data();
    // The alpha byte is set a pixel (a word) at a time, in the copy itself:
    // a loop over every fourth byte afterwards took 10-13 ms for 1024 × 768.
    const std::uint32_t opaque = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
    for (std::uint32_t y = r.top; y <= r.bottom; ++y, out += row_bytes) {
        const std::uint8_t* in = image + std::size_t{y} * stride + std::size_t{r.left} * 4;
        for (std::size_t i = 0; i < row_bytes; i += 4) {
            std::uint32_t v;
            std::memcpy(&v, in + i, 4);
            v |= opaque;
            std::memcpy(out + i, &v, 4);
        }
    }
    return f;
}

void Desktop::send_size() {
    rdpGdi* gdi = m_instance->context->gdi;
    m_events.send(events::DesktopSize{static_cast<std::uint16_t>(gdi->width), static_cast<std::uint16_t>(gdi->height)});
}

// With a gate, a frame goes out when nothing is outstanding (so one full
// frame always can) or when it fits the room left; otherwise the rectangle
// stays dirty and grows with later updates until the page catches up.
void Desktop::flush_dirty() {
    if (!m_dirty) return;
    rdpGdi* gdi = m_instance->context->gdi;
    auto w = static_cast<std::uint32_t>(gdi->width), h = static_cast<std::uint32_t>(gdi->height);
    if (m_gate && w && h) {
        std::size_t bytes = rgba_size(clamp_into(*m_dirty, w, h));
        if (m_gate->outstanding() != 0 && bytes > m_gate->room()) return;
    }
    auto frame = cut_frame(gdi->primary_buffer, w, h, gdi->stride, *m_dirty);
    m_dirty.reset();
    if (!frame) return;
    // Counted before it is handed on: the page may acknowledge it at once.
    if (m_gate) m_gate->sent(frame->rgba.size());
    m_events.send(std::move(*frame));
}

// One batch of updates has been drawn: its invalid region joins the dirty
// rectangle; before the session is started the rectangle only grows, so the
// first frame after DesktopSize covers everything drawn so far.
bool Desktop::end_paint() {
    rdpGdi* gdi = m_instance->context->gdi;
    if (!gdi || !gdi->primary || !gdi->primary->hdc) return true;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    if (!hwnd || !hwnd->invalid || hwnd->invalid->null) return true;
    const GDI_RGN& inv = *hwnd->invalid;
    if (inv.w <= 0 || inv.h <= 0) return true;
    auto clip = [](INT32 v) { return static_cast<std::uint16_t>(std::clamp<INT32>(v, 0, 65535)); };
    Dirty rect{clip(inv.x), clip(inv.y), clip(inv.x + inv.w - 1), clip(inv.y + inv.h - 1)};
    m_dirty = m_dirty ? merge(*m_dirty, rect) : rect;
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    if (m_started) flush_dirty();
    return true;
}

std::optional<AnyError> Desktop::size_refused(std::uint32_t width, std::uint32_t height) const {
    if (width >= 1 && height >= 1 && width <= kMaxDesktopSide && height <= kMaxDesktopSide) return std::nullopt;
    std::string size = std::to_string(width) + "×" + std::to_string(height);
    std::string most = std::to_string(kMaxDesktopSide);
    return AnyError(UserError("rdp.protocol").caused_by(AnyError::text(
        "the server announced a desktop of " + size + " pixels; at most " + most + "×" + most + " is shown")));
}

// During a reactivation with a new size; DesktopSize follows once the
// reactivation is through (reactivated()).
bool Desktop::desktop_resize() {
    rdpGdi* gdi = m_instance->context->gdi;
    rdpSettings* settings = m_instance->settings;
    if ((m_failure = size_refused(settings->DesktopWidth, settings->DesktopHeight))) return false;
    if (!gdi || !gdi_resize(gdi, settings->DesktopWidth, settings->DesktopHeight)) {
        m_failure = AnyError(UserError("rdp.reactivation").caused_by(AnyError::text(
            "no desktop image of " + std::to_string(settings->DesktopWidth) + "×" +
            std::to_string(settings->DesktopHeight) + " pixels could be made")));
        return false;
    }
    m_dirty.reset();
    return true;
}

// Every reactivation, whether or not the size changed, tells the page the
// size again; updates merged before it are dropped, the next frame comes
// from the server's next updates.
void Desktop::reactivated() {
    m_dirty.reset();
    if (m_started) send_size();
}

// Why the session ended. An end the server chose (it sent the reason before
// closing) is a clean end. Otherwise, by what failed: our own refusal of
// what the server sent; anything while a reactivation runs; the transport
// (a lost connection); or the processing of what the server sent (its
// decoding, with FreeRDP's complaint as the cause).
std::optional<AnyError> Desktop::ended_by_server() {
    if (m_failure) return std::exchange(m_failure, std::nullopt);
    UINT32 code = freerdp_get_last_error(m_instance->context);
    if (GET_FREERDP_ERROR_CLASS(code) == FREERDP_ERROR_ERRINFO_CLASS) return std::nullopt;
    if (m_reconnect_refused)
        return AnyError(UserError("rdp.connectionLost")
                            .caused_by(AnyError::text("the server sent the session to another host, "
                                                      "which is not followed")));
    std::string complaint = take_library_complaint();
    AnyError cause = code != FREERDP_ERROR_SUCCESS ? library_error(code)
                     : !complaint.empty()          ? AnyError::text(complaint)
                                                   : AnyError::text("the server's data could not be processed");
    if (m_reactivating) return AnyError(UserError("rdp.reactivation").caused_by(std::move(cause)));
    if (code == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED || code == FREERDP_ERROR_CONNECT_CANCELLED)
        return AnyError(UserError("rdp.connectionLost").caused_by(std::move(cause)));
    return AnyError(UserError("rdp.protocol").caused_by(std::move(cause)));
}

std::optional<AnyError> Desktop::command(Command c) {
    return std::visit(
        [&](auto& cmd) -> std::optional<AnyError> {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, Input>) {
                return apply_input(cmd.inputs);
            } else if constexpr (std::is_same_v<T, Resize>) {
                request_resize(cmd.width, cmd.height);
            } else if constexpr (std::is_same_v<T, SetClipboard>) {
                clipboard_text(std::move(cmd.text));
            } else if constexpr (std::is_same_v<T, TakeScreenshot>) {
                if (cmd.slot) take_screenshot(*cmd.slot);
            }
            return std::nullopt;
        },
        c);
}

namespace {

enum class Waited { Go, End };

// Until Start (or the end); what comes before Start waits in `early`.
Waited wait_for_start(runtime::Receiver<Command>& commands, std::deque<Command>& early) {
    for (;;) {
        auto popped = commands.pop();
        if (popped.status == runtime::Wait::Closed) return Waited::End;
        if (popped.status != runtime::Wait::Item) continue;
        if (std::holds_alternative<Close>(*popped.item)) return Waited::End;
        if (std::holds_alternative<Start>(*popped.item)) return Waited::Go;
        early.push_back(std::move(*popped.item));
    }
}

} // namespace

std::vector<Part> Desktop::run(runtime::Receiver<Command> commands) {
    std::deque<Command> early;
    if (wait_for_start(commands, early) == Waited::End) return {};
    m_started = true;
    send_size();
    flush_dirty();

    m_wake = std::shared_ptr<void>(CreateEventA(nullptr, TRUE, FALSE, nullptr), [](void* h) { CloseHandle(h); });
    std::weak_ptr<void> weak = m_wake;
    auto set = [weak] {
        if (auto h = weak.lock()) SetEvent(h.get());
    };
    commands.set_notify(set);
    if (m_gate) m_gate->set_wake(set);
    std::optional<AnyError> failure;
    bool end = false;
    for (auto& c : early) {
        if ((failure = command(std::move(c)))) break;
    }
    while (!failure) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count = freerdp_get_event_handles(m_instance->context, handles, MAXIMUM_WAIT_OBJECTS - 1);
        if (count == 0) {
            failure = AnyError(UserError("rdp.connectionLost").caused_by(AnyError::text("FreeRDP has no connection")));
            break;
        }
        handles[count++] = m_wake.get();
        // FreeRDP's channel threads hand it data to send without always
        // setting one of these handles, so the loop also looks every 100 ms.
        WaitForMultipleObjects(count, handles, FALSE, 100);
        ResetEvent(m_wake.get());
        // Commands first, one batch of what is queued now, then the server.
        for (;;) {
            auto popped = commands.try_pop();
            if (popped.status == runtime::Wait::Closed) end = true;
            if (popped.status != runtime::Wait::Item) break;
            if (std::holds_alternative<Close>(*popped.item)) end = true;
            if (end) break;
            if ((failure = command(std::move(*popped.item)))) break;
        }
        if (failure) break;
        if (end) break; // the destructor disconnects, without waiting for the server's answer
        take_library_complaint(); // only what this pass's processing logs explains its failure
        if (!freerdp_check_event_handles(m_instance->context) || freerdp_shall_disconnect(m_instance)) {
            failure = ended_by_server();
            break;
        }
        clipboard_events();
        send_pending_resize();
        m_clip_out.flush(m_gate.get(), m_events);
        flush_dirty();
    }
    commands.set_notify(nullptr);
    if (m_gate) m_gate->set_wake(nullptr);
    if (!failure) return {};
    return describe(*failure);
}

} // namespace qarn::rdp::detail
