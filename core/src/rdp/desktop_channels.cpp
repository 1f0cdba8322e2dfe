// The desktop's channels and input: the clipboard over FreeRDP's cliprdr
// client, display control over its disp client, and fast-path input through
// FreeRDP's input functions. Callbacks of the clipboard channel only queue
// events for the loop; display control's callbacks run on FreeRDP's
// dynamic-channel thread and only set flags.
#include "rdp/desktop.hpp"
#include "rdp/freerdp_layer.hpp"
#include "runtime/log.hpp"

#include <freerdp/channels/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/disp.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/input.h>
#include <winpr/synch.h>

#include <cstring>

namespace qarn::rdp::detail {
namespace {

constexpr const char* kModule = "qarn_core::rdp";

Desktop* of(CliprdrClientContext* c) { return static_cast<Desktop*>(c->custom); }

UINT on_server_caps(CliprdrClientContext*, const CLIPRDR_CAPABILITIES*) { return CHANNEL_RC_OK; }
UINT on_monitor_ready(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*) {
    of(c)->queue_clip(clip::RequestFormatList{});
    return CHANNEL_RC_OK;
}
// Every format list is answered at once (the server waits for it); a list
// with Unicode text asks for the text on a later pass.
UINT on_server_format_list(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list) {
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.msgType = CB_FORMAT_LIST_RESPONSE;
    response.msgFlags = CB_RESPONSE_OK;
    UINT rc = c->ClientFormatListResponse ? c->ClientFormatListResponse(c, &response) : CHANNEL_RC_OK;
    for (UINT32 i = 0; list && i < list->numFormats; ++i) {
        if (list->formats[i].formatId == kUnicodeText) {
            of(c)->queue_clip(clip::RemoteCopy{});
            break;
        }
    }
    return rc;
}
UINT on_format_list_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST_RESPONSE*) {
    Desktop* d = of(c);
    if (!d->clip_initialised()) {
        d->set_clip_initialised();
        d->queue_clip(clip::Ready{});
    }
    return CHANNEL_RC_OK;
}
UINT on_data_request(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request) {
    of(c)->queue_clip(clip::FormatDataRequest{request->requestedFormatId});
    return CHANNEL_RC_OK;
}
// Data we did not ask for is dropped unread. Failed answers, answers over
// the limit and data that is no UTF-16 close our request without a word.
UINT on_data_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
    Desktop* d = of(c);
    if (!d->take_paste_answer()) return CHANNEL_RC_OK;
    std::optional<std::string> text;
    if (!(response->msgFlags & CB_RESPONSE_FAIL) && response->dataLen <= kClipboardLimit &&
        response->requestedFormatData)
        text = text_from_server(response->requestedFormatData, response->dataLen);
    if (text) d->queue_clip(clip::RemoteText{std::move(*text)});
    else d->queue_clip(clip::PasteFailed{});
    return CHANNEL_RC_OK;
}
UINT on_lock(CliprdrClientContext*, const CLIPRDR_LOCK_CLIPBOARD_DATA*) { return CHANNEL_RC_OK; }
UINT on_unlock(CliprdrClientContext*, const CLIPRDR_UNLOCK_CLIPBOARD_DATA*) { return CHANNEL_RC_OK; }
UINT on_file_request(CliprdrClientContext*, const CLIPRDR_FILE_CONTENTS_REQUEST*) { return CHANNEL_RC_OK; }
UINT on_file_response(CliprdrClientContext*, const CLIPRDR_FILE_CONTENTS_RESPONSE*) { return CHANNEL_RC_OK; }

UINT on_disp_caps(DispClientContext* c, UINT32, UINT32, UINT32) {
    static_cast<Desktop*>(c->custom)->display_control_ready();
    return CHANNEL_RC_OK;
}

Result<void> channel_result(UINT rc, const char* what) {
    if (rc == CHANNEL_RC_OK) return qarn::ok();
    return AnyError::text(std::string(what) + " failed with code " + std::to_string(rc));
}

// What the clipboard state may do on the cliprdr client.
class Cliprdr final : public ClipChannel {
  public:
    Cliprdr(Desktop& d, CliprdrClientContext& c) : m_desktop(d), m_c(c) {}
    bool initialised() const override { return m_desktop.clip_initialised(); }
    Result<void> copy(bool offer_text) override {
        if (!initialised()) {
            CLIPRDR_GENERAL_CAPABILITY_SET general{};
            general.capabilitySetType = CB_CAPSTYPE_GENERAL;
            general.capabilitySetLength = CB_CAPSTYPE_GENERAL_LEN;
            general.version = CB_CAPS_VERSION_2;
            general.generalFlags = CB_USE_LONG_FORMAT_NAMES;
            CLIPRDR_CAPABILITIES caps{};
            caps.cCapabilitiesSets = 1;
            caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
            TRY(channel_result(m_c.ClientCapabilities(&m_c, &caps), "sending the clipboard capabilities"));
            CLIPRDR_TEMP_DIRECTORY temp{};
            std::strncpy(temp.szTempDir, ".cliprdr", sizeof temp.szTempDir - 1);
            TRY(channel_result(m_c.TempDirectory(&m_c, &temp), "sending the temporary folder"));
        }
        CLIPRDR_FORMAT format{kUnicodeText, nullptr};
        CLIPRDR_FORMAT_LIST list{};
        list.msgType = CB_FORMAT_LIST;
        list.numFormats = offer_text ? 1 : 0;
        list.formats = offer_text ? &format : nullptr;
        return channel_result(m_c.ClientFormatList(&m_c, &list), "sending the format list");
    }
    Result<void> paste() override {
        CLIPRDR_FORMAT_DATA_REQUEST request{};
        request.msgType = CB_FORMAT_DATA_REQUEST;
        request.dataLen = 4;
        request.requestedFormatId = kUnicodeText;
        m_desktop.open_paste(); // the answer may come before the call returns
        auto sent = channel_result(m_c.ClientFormatDataRequest(&m_c, &request), "asking for the clipboard text");
        if (!sent.ok()) m_desktop.take_paste_answer();
        return sent;
    }
    Result<void> reply(const std::optional<std::vector<std::uint8_t>>& data) override {
        CLIPRDR_FORMAT_DATA_RESPONSE response{};
        response.msgType = CB_FORMAT_DATA_RESPONSE;
        response.msgFlags = data ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
        response.dataLen = data ? static_cast<UINT32>(data->size()) : 0;
        response.requestedFormatData = data ? data->data() : nullptr;
        return channel_result(m_c.ClientFormatDataResponse(&m_c, &response), "sending the clipboard text");
    }

  private:
    Desktop& m_desktop;
    CliprdrClientContext& m_c;
};

void warn_clipboard(const Result<void>& r) {
    if (!r.ok()) log::warn(kModule, "RDP clipboard: " + r.error().display());
}

} // namespace

std::pair<std::uint16_t, std::uint16_t> monitor_size(std::uint16_t width, std::uint16_t height) {
    auto limit = [](unsigned v) {
        return static_cast<std::uint16_t>(v <= 200 ? 200 : v >= kMaxDesktopSide ? kMaxDesktopSide : v);
    };
    return {limit(width & ~1u), limit(height)};
}

void Desktop::channel_connected(const char* name, void* iface) {
    if (!name || !iface) return;
    if (std::strcmp(name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
        auto* c = static_cast<CliprdrClientContext*>(iface);
        c->custom = this;
        c->ServerCapabilities = on_server_caps;
        c->MonitorReady = on_monitor_ready;
        c->ServerFormatList = on_server_format_list;
        c->ServerFormatListResponse = on_format_list_response;
        c->ServerFormatDataRequest = on_data_request;
        c->ServerFormatDataResponse = on_data_response;
        c->ServerLockClipboardData = on_lock;
        c->ServerUnlockClipboardData = on_unlock;
        c->ServerFileContentsRequest = on_file_request;
        c->ServerFileContentsResponse = on_file_response;
        m_cliprdr = c;
    } else if (std::strcmp(name, DISP_DVC_CHANNEL_NAME) == 0) {
        auto* c = static_cast<DispClientContext*>(iface);
        c->custom = this;
        c->DisplayControlCaps = on_disp_caps;
        m_disp.store(c);
    }
}

void Desktop::channel_disconnected(const char* name) {
    if (!name) return;
    if (std::strcmp(name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
        m_cliprdr = nullptr;
        m_clip_initialised = false;
        m_paste_open = false;
    } else if (std::strcmp(name, DISP_DVC_CHANNEL_NAME) == 0) {
        m_disp_ready.store(false);
        m_disp.store(nullptr);
    }
}

void Desktop::queue_clip(ClipEvent event) {
    if (m_clip_events.lock()->push(std::move(event)) == ClipQueue::Pushed::Dropped) {
        if (!m_clip_dropped.exchange(true))
            log::warn(kModule, "RDP clipboard: the server sends more than the session takes; messages dropped");
    }
    wake();
}

bool Desktop::channel_chunk(std::uint16_t id, const std::uint8_t* data, std::size_t size, std::uint32_t flags,
                            std::size_t total) {
    if (id != freerdp_channels_get_id_by_name(m_instance, CLIPRDR_SVC_CHANNEL_NAME)) return true;
    if (m_clip_chunks.pass(flags, size, total)) return true;
    if (flags & ChunkGate::kFirst) {
        // The size is the server's word, one per message: warned of once.
        if (!m_clip_oversize_warned.exchange(true))
            log::warn(kModule, "RDP clipboard: a message of " + std::to_string(total) + " bytes from the server dropped");
        // Our answer, held back: the request is closed all the same.
        bool answer = size >= 2 && (data[0] | data[1] << 8) == CB_FORMAT_DATA_RESPONSE;
        if (answer && take_paste_answer()) queue_clip(clip::PasteFailed{});
    }
    return false;
}

void Desktop::wake() {
    if (m_wake) SetEvent(m_wake.get());
}

// What is queued, one event at a time outside the lock. FreeRDP's channel
// thread can refill the queue while it drains, so a pass takes at most a
// queue's worth and wakes the loop for the rest: every answer to a server's
// request waits in FreeRDP's outgoing queue until the loop sends it.
void Desktop::clipboard_events() {
    for (std::size_t n = 0;; ++n) {
        if (n == ClipQueue::kClipQueueLimit) return wake();
        std::optional<ClipEvent> event = m_clip_events.lock()->pop();
        if (!event) return;
        if (!m_cliprdr) continue; // the server never joined the channel
        Cliprdr channel(*this, *m_cliprdr);
        warn_clipboard(m_clipboard.handle(std::move(*event), channel, m_clip_out, ClipboardState::Clock::now()));
    }
}

void Desktop::clipboard_text(std::string text) {
    if (!m_cliprdr) return;
    Cliprdr channel(*this, *m_cliprdr);
    warn_clipboard(m_clipboard.set_local(std::move(text), channel));
}

// A size asked before the server's display-control capabilities arrive
// (the page asks as soon as the session is connected; the capabilities come
// a moment later, on the dynamic channel) waits, the last one asked, until
// they do: send_pending_resize(). Sending before them crashes FreeRDP 2.
void Desktop::request_resize(std::uint16_t width, std::uint16_t height) {
    DispClientContext* disp = m_disp.load();
    if (!disp || !m_disp_ready.load() || !disp->SendMonitorLayout) {
        m_pending_resize = std::pair{width, height};
        return;
    }
    m_pending_resize.reset();
    auto [w, h] = monitor_size(width, height);
    rdpGdi* gdi = m_instance->context->gdi;
    if (gdi && static_cast<std::uint32_t>(gdi->width) == w && static_cast<std::uint32_t>(gdi->height) == h) return;
    DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
    layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    layout.Width = w;
    layout.Height = h;
    layout.Orientation = w < h ? ORIENTATION_PORTRAIT : ORIENTATION_LANDSCAPE;
    UINT rc = disp->SendMonitorLayout(disp, 1, &layout);
    if (rc != CHANNEL_RC_OK) log::warn(kModule, "RDP resize not sent: code " + std::to_string(rc));
}

void Desktop::send_pending_resize() {
    if (m_pending_resize && m_disp_ready.load()) request_resize(m_pending_resize->first, m_pending_resize->second);
}

void Desktop::take_screenshot(ScreenshotSlot& slot) {
    rdpGdi* gdi = m_instance->context->gdi;
    if (!gdi) {
        slot.answer(UserError("rdp.screenshot").caused_by(AnyError::text("no desktop image")));
        return;
    }
    slot.answer(encode_png(gdi->primary_buffer, static_cast<std::uint32_t>(gdi->width),
                           static_cast<std::uint32_t>(gdi->height), gdi->stride));
}

std::optional<AnyError> Desktop::apply_input(const std::vector<RdpInput>& inputs) {
    rdpInput* input = m_instance->input;
    Unicode unicode = freerdp_settings_get_bool(m_instance->settings, FreeRDP_UnicodeInput) ? Unicode::Supported
                                                                                          : Unicode::Unsupported;
    std::size_t skipped = 0;
    auto events = m_input.apply(inputs, unicode, &skipped);
    if (skipped)
        log::warn(kModule, "RDP input: " + std::to_string(skipped) +
                               " characters skipped, the server takes no Unicode input");
    for (const auto& e : events) {
        BOOL ok = FALSE;
        switch (e.kind) {
        case InputEvent::Kind::Mouse: ok = freerdp_input_send_mouse_event(input, e.flags, e.a, e.b); break;
        case InputEvent::Kind::ExtendedMouse:
            ok = freerdp_input_send_extended_mouse_event(input, e.flags, e.a, e.b);
            break;
        case InputEvent::Kind::Keyboard: {
            UINT16 f = (e.flags & flags::kKeyRelease ? KBD_FLAGS_RELEASE : KBD_FLAGS_DOWN) |
                       (e.flags & flags::kKeyExtended ? KBD_FLAGS_EXTENDED : 0);
            ok = freerdp_input_send_keyboard_event(input, f, e.a);
            break;
        }
        case InputEvent::Kind::Unicode:
            ok = freerdp_input_send_unicode_keyboard_event(input, e.flags & flags::kKeyRelease ? KBD_FLAGS_RELEASE : 0,
                                                           e.a);
            break;
        }
        if (!ok) {
            UINT32 code = freerdp_get_last_error(m_instance->context);
            return AnyError(UserError("rdp.protocol").caused_by(
                code ? library_error(code) : AnyError::text("FreeRDP could not send the input")));
        }
    }
    return std::nullopt;
}

} // namespace qarn::rdp::detail
