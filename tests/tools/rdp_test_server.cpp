// A small RDP server for tests, on FreeRDP's server library: it accepts one
// client on 127.0.0.1 (TLS, no NLA, any logon), serves a desktop of the
// size the client asks for without drawing anything, and speaks the two
// channels the shadow server lacks: the clipboard (cliprdr) and display
// control (disp). Like xrdp, it logs in by itself only when the client asks
// for auto-logon with a password (otherwise it would show a login screen),
// and follows a monitor layout with a deactivation-reactivation only for a
// client build number above 419. A test drives it through lines on standard input and
// reads what happened as lines on standard output:
//
//   in:  caps            send the display-control capabilities
//        copy <hex>      announce Unicode text (format 13) with these UTF-16LE bytes
//        copyfiles       announce a format list without Unicode text
//        copybig <n>     announce Unicode text of n letters "a" (and a NUL)
//        push <hex>      send these bytes as Unicode text nobody asked for
//        paste           ask the client for its Unicode text
//        reactivate      run a deactivation-reactivation at the current size
//        resize <w> <h>  run one at this size (any 16-bit size, announced as it is)
//        badframe        send a surface update whose pixels fall short of its size
//        cutoff          start a reactivation and close the connection in the middle of it
//   out: listening <port>
//        user <name>                         the user name of the client info
//        timezone <hex>                      the client info's time zone, as received (172 bytes)
//        autologon <0|1>                     the client info's auto-logon flag
//        logon auto | logon window           logged in with the client info's password, or a login screen
//        build <number>                      the client build number of the client core data
//        activated <width> <height>          each (re)activation
//        clip caps <flags>  clip temp <dir>  clip list <ids>  clip request <id>
//        clip answered <bytes>               (after the answer to a request went out)
//        clip data ok <hex> | clip data fail
//        disp caps sent | disp caps failed,  clip not joined
//        layout <width> <height> <orientation> <monitors>  (then the desktop is reactivated at that size,
//                                                           for a client build above 419)
//        layout ignored                      (after the layout line, for a build of 419 or below)
//        closed
//
// Usage: qarn-test-rdp-server <port> <certificate> <key> [<width>x<height>]
// With a size, the server announces that desktop size at the first
// activation instead of the one the client asks for.
#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/server/cliprdr.h>
#include <freerdp/server/disp.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>
#include <winpr/wtsapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_out_mutex;
void say(const std::string& line) {
    std::lock_guard lock(g_out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string hex(const BYTE* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::vector<BYTE> unhex(const std::string& s) {
    std::vector<BYTE> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Commands from standard input, for the peer's thread.
std::mutex g_in_mutex;
std::deque<std::string> g_in;
HANDLE g_in_event = nullptr;
std::atomic<bool> g_stdin_closed{false};

struct Peer {
    rdpContext base;
    HANDLE vcm;
    CliprdrServerContext* cliprdr;
    DispServerContext* disp;
    std::vector<BYTE>* copied; // the text announced by the last copy
    UINT32 pending_width, pending_height;
    bool cutoff; // close once the next reactivation has begun
};

Peer* peer_of(CliprdrServerContext* c) { return static_cast<Peer*>(c->custom); }

UINT on_client_caps(CliprdrServerContext*, const CLIPRDR_CAPABILITIES* caps) {
    UINT32 flags = 0;
    if (caps->cCapabilitiesSets > 0 && caps->capabilitySets[0].capabilitySetType == CB_CAPSTYPE_GENERAL)
        flags = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(caps->capabilitySets)->generalFlags;
    say("clip caps " + std::to_string(flags));
    return CHANNEL_RC_OK;
}
UINT on_temp(CliprdrServerContext*, const CLIPRDR_TEMP_DIRECTORY* t) {
    say(std::string("clip temp ") + t->szTempDir);
    return CHANNEL_RC_OK;
}
UINT on_client_list(CliprdrServerContext* c, const CLIPRDR_FORMAT_LIST* list) {
    std::string ids;
    for (UINT32 i = 0; i < list->numFormats; ++i) ids += (i ? "," : "") + std::to_string(list->formats[i].formatId);
    say("clip list " + (ids.empty() ? std::string("-") : ids));
    CLIPRDR_FORMAT_LIST_RESPONSE r{};
    r.msgType = CB_FORMAT_LIST_RESPONSE;
    r.msgFlags = CB_RESPONSE_OK;
    return c->ServerFormatListResponse(c, &r);
}
UINT on_list_response(CliprdrServerContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) { return CHANNEL_RC_OK; }
UINT on_client_request(CliprdrServerContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* req) {
    say("clip request " + std::to_string(req->requestedFormatId));
    const std::vector<BYTE>& text = *peer_of(c)->copied;
    CLIPRDR_FORMAT_DATA_RESPONSE r{};
    r.msgType = CB_FORMAT_DATA_RESPONSE;
    bool ok = req->requestedFormatId == 13 && !text.empty();
    r.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    r.dataLen = ok ? static_cast<UINT32>(text.size()) : 0;
    r.requestedFormatData = ok ? text.data() : nullptr;
    UINT rc = c->ServerFormatDataResponse(c, &r);
    say("clip answered " + std::to_string(r.dataLen));
    return rc;
}
UINT on_client_data(CliprdrServerContext*, const CLIPRDR_FORMAT_DATA_RESPONSE* r) {
    if (r->msgFlags & CB_RESPONSE_FAIL) say("clip data fail");
    else say("clip data ok " + hex(r->requestedFormatData, r->dataLen));
    return CHANNEL_RC_OK;
}

UINT on_layout(DispServerContext* d, const DISPLAY_CONTROL_MONITOR_LAYOUT_PDU* pdu) {
    if (pdu->NumMonitors < 1) return CHANNEL_RC_OK;
    const auto& m = pdu->Monitors[0];
    say("layout " + std::to_string(m.Width) + " " + std::to_string(m.Height) + " " + std::to_string(m.Orientation) +
        " " + std::to_string(pdu->NumMonitors));
    auto* p = static_cast<Peer*>(d->custom);
    if (p->base.settings->ClientBuild <= 419) {
        say("layout ignored");
        return CHANNEL_RC_OK;
    }
    p->pending_width = m.Width;
    p->pending_height = m.Height;
    SetEvent(g_in_event);
    return CHANNEL_RC_OK;
}

std::uint32_t g_forced_width = 0, g_forced_height = 0;

// After the client info.
BOOL on_post_connect(freerdp_peer* client) {
    const char* user = client->settings->Username;
    say(std::string("user ") + (user ? user : ""));
    const TIME_ZONE_INFORMATION* tz = client->settings->ClientTimeZone;
    say("timezone " + (tz ? hex(reinterpret_cast<const BYTE*>(tz), sizeof *tz) : std::string("-")));
    say(std::string("autologon ") + (client->settings->AutoLogonEnabled ? "1" : "0"));
    const char* password = client->settings->Password;
    bool logged_in = client->settings->AutoLogonEnabled && password && *password;
    say(std::string("logon ") + (logged_in ? "auto" : "window"));
    say("build " + std::to_string(client->settings->ClientBuild));
    return TRUE;
}
// Right before the server's first demand active goes out.
BOOL on_capabilities(freerdp_peer* client) {
    if (g_forced_width) {
        client->settings->DesktopWidth = g_forced_width;
        client->settings->DesktopHeight = g_forced_height;
    }
    return TRUE;
}
BOOL on_activate(freerdp_peer* client) {
    say("activated " + std::to_string(client->settings->DesktopWidth) + " " +
        std::to_string(client->settings->DesktopHeight));
    return TRUE;
}
BOOL on_logon(freerdp_peer*, SEC_WINNT_AUTH_IDENTITY*, BOOL) { return TRUE; }

// A surface update of 64x64 pixels that brings 16 bytes: the client cannot
// decode it.
void bad_frame(freerdp_peer* client) {
    static BYTE pixels[16] = {};
    SURFACE_BITS_COMMAND cmd{};
    cmd.cmdType = CMDTYPE_STREAM_SURFACE_BITS;
    cmd.destRight = 64;
    cmd.destBottom = 64;
    cmd.bmp.bpp = 32;
    cmd.bmp.codecID = RDP_CODEC_ID_NONE;
    cmd.bmp.width = 64;
    cmd.bmp.height = 64;
    cmd.bmp.bitmapDataLength = sizeof pixels;
    cmd.bmp.bitmapData = pixels;
    client->update->SurfaceBits(client->update->context, &cmd);
}

// The client opens its static channels a moment after the server counts it
// as activated, and drops what arrives before; its answer on the dynamic
// channel carrier shows that its channels are open, so the clipboard
// starts only then.
void start_channels(Peer* p, freerdp_peer* client) {
    bool client_ready = WTSVirtualChannelManagerGetDrdynvcState(p->vcm) == DRDYNVC_STATE_READY;
    if (!client_ready) return;
    if (!p->cliprdr && WTSVirtualChannelManagerIsChannelJoined(p->vcm, CLIPRDR_SVC_CHANNEL_NAME)) {
        CliprdrServerContext* c = cliprdr_server_context_new(p->vcm);
        c->custom = p;
        c->rdpcontext = client->context;
        c->useLongFormatNames = TRUE;
        c->autoInitializationSequence = TRUE;
        c->ClientCapabilities = on_client_caps;
        c->TempDirectory = on_temp;
        c->ClientFormatList = on_client_list;
        c->ClientFormatListResponse = on_list_response;
        c->ClientFormatDataRequest = on_client_request;
        c->ClientFormatDataResponse = on_client_data;
        if (c->Start(c) == CHANNEL_RC_OK) p->cliprdr = c;
        else cliprdr_server_context_free(c);
    }
    if (!p->disp) {
        DispServerContext* d = disp_server_context_new(p->vcm);
        d->custom = p;
        d->rdpcontext = client->context;
        d->MaxNumMonitors = 1;
        d->MaxMonitorAreaFactorA = 8192;
        d->MaxMonitorAreaFactorB = 8192;
        d->DispMonitorLayout = on_layout;
        if (d->Open(d) == CHANNEL_RC_OK) p->disp = d;
        else disp_server_context_free(d);
    }
}

void command(Peer* p, const std::string& line) {
    if (line == "caps") {
        if (p->disp && p->disp->DisplayControlCaps(p->disp) == CHANNEL_RC_OK) say("disp caps sent");
        else say("disp caps failed");
    } else if (line.rfind("push ", 0) == 0) {
        if (!p->cliprdr) return say("clip not joined");
        std::vector<BYTE> data = unhex(line.substr(5));
        CLIPRDR_FORMAT_DATA_RESPONSE r{};
        r.msgType = CB_FORMAT_DATA_RESPONSE;
        r.msgFlags = CB_RESPONSE_OK;
        r.dataLen = static_cast<UINT32>(data.size());
        r.requestedFormatData = data.data();
        p->cliprdr->ServerFormatDataResponse(p->cliprdr, &r);
    } else if (line.rfind("copy ", 0) == 0 || line.rfind("copybig ", 0) == 0 || line == "copyfiles") {
        if (!p->cliprdr) return say("clip not joined");
        bool text = line != "copyfiles";
        if (line.rfind("copybig ", 0) == 0) {
            p->copied->assign(2 * std::stoul(line.substr(8)), 0);
            for (std::size_t i = 0; i < p->copied->size(); i += 2) (*p->copied)[i] = 'a';
            p->copied->insert(p->copied->end(), {0, 0});
        } else if (text) {
            *p->copied = unhex(line.substr(5));
        }
        char name[] = "FileGroupDescriptorW";
        CLIPRDR_FORMAT format{text ? 13u : 49158u, text ? nullptr : name};
        CLIPRDR_FORMAT_LIST list{};
        list.msgType = CB_FORMAT_LIST;
        list.numFormats = 1;
        list.formats = &format;
        p->cliprdr->ServerFormatList(p->cliprdr, &list);
    } else if (line == "reactivate") {
        p->pending_width = p->base.settings->DesktopWidth;
        p->pending_height = p->base.settings->DesktopHeight;
    } else if (line.rfind("resize ", 0) == 0) {
        unsigned w = 0, h = 0;
        if (std::sscanf(line.c_str() + 7, "%u %u", &w, &h) == 2) {
            p->pending_width = w;
            p->pending_height = h;
        }
    } else if (line == "badframe") {
        bad_frame(p->base.peer);
    } else if (line == "cutoff") {
        p->cutoff = true;
        p->pending_width = p->base.settings->DesktopWidth;
        p->pending_height = p->base.settings->DesktopHeight;
    } else if (line == "paste") {
        if (!p->cliprdr) return say("clip not joined");
        CLIPRDR_FORMAT_DATA_REQUEST req{};
        req.msgType = CB_FORMAT_DATA_REQUEST;
        req.dataLen = 4;
        req.requestedFormatId = 13;
        p->cliprdr->ServerFormatDataRequest(p->cliprdr, &req);
    }
}

void serve(freerdp_peer* client, const char* cert, const char* key) {
    client->ContextSize = sizeof(Peer);
    if (!freerdp_peer_context_new(client)) return;
    auto* p = reinterpret_cast<Peer*>(client->context);
    std::vector<BYTE> copied;
    p->copied = &copied;
    rdpSettings* s = client->settings;
    freerdp_settings_set_string(s, FreeRDP_CertificateFile, cert);
    freerdp_settings_set_string(s, FreeRDP_PrivateKeyFile, key);
    s->RdpSecurity = FALSE;
    s->TlsSecurity = TRUE;
    s->NlaSecurity = FALSE;
    s->ColorDepth = 32;
    s->SupportDisplayControl = TRUE;
    s->DesktopResize = TRUE;
    client->PostConnect = on_post_connect;
    client->Capabilities = on_capabilities;
    client->Activate = on_activate;
    client->Logon = on_logon;
    client->Initialize(client);
    p->vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context));
    for (;;) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count = client->GetEventHandles(client, handles, MAXIMUM_WAIT_OBJECTS - 2);
        if (count == 0) break;
        handles[count++] = WTSVirtualChannelManagerGetEventHandle(p->vcm);
        handles[count++] = g_in_event;
        WaitForMultipleObjects(count, handles, FALSE, 100);
        if (!client->CheckFileDescriptor(client)) break;
        if (!WTSVirtualChannelManagerCheckFileDescriptor(p->vcm)) break;
        if (!client->activated) continue;
        start_channels(p, client);
        ResetEvent(g_in_event);
        std::deque<std::string> lines;
        {
            std::lock_guard lock(g_in_mutex);
            lines.swap(g_in);
        }
        for (const auto& line : lines) command(p, line);
        if (p->pending_width) {
            s->DesktopWidth = p->pending_width;
            s->DesktopHeight = p->pending_height;
            p->pending_width = p->pending_height = 0;
            client->update->DesktopResize(client->update->context);
            if (p->cutoff) break; // the client is left between its deactivation and the new activation
        }
        if (g_stdin_closed) break;
    }
    say("closed");
    if (p->cliprdr) {
        p->cliprdr->Stop(p->cliprdr);
        cliprdr_server_context_free(p->cliprdr);
    }
    if (p->disp) {
        p->disp->Close(p->disp);
        disp_server_context_free(p->disp);
    }
    client->Disconnect(client);
    WTSCloseServer(p->vcm);
    freerdp_peer_context_free(client);
    freerdp_peer_free(client);
}

const char* g_cert = nullptr;
const char* g_key = nullptr;
std::atomic<bool> g_taken{false};

BOOL on_accepted(freerdp_listener*, freerdp_peer* client) {
    if (g_taken.exchange(true)) return FALSE; // one client
    std::thread([client] {
        serve(client, g_cert, g_key);
        std::exit(0);
    }).detach();
    return TRUE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s <port> <certificate> <key> [<width>x<height>]\n", argv[0]);
        return 2;
    }
    if (argc == 5 && std::sscanf(argv[4], "%ux%u", &g_forced_width, &g_forced_height) != 2) return 2;
    WLog_SetLogLevel(WLog_GetRoot(), WLOG_ERROR);
    WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
    g_cert = argv[2];
    g_key = argv[3];
    g_in_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    freerdp_listener* listener = freerdp_listener_new();
    listener->PeerAccepted = on_accepted;
    if (!listener->Open(listener, "127.0.0.1", static_cast<UINT16>(std::atoi(argv[1])))) {
        say("error bind");
        return 1;
    }
    say(std::string("listening ") + argv[1]);
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            {
                std::lock_guard lock(g_in_mutex);
                g_in.push_back(line);
            }
            SetEvent(g_in_event);
        }
        g_stdin_closed = true;
        SetEvent(g_in_event);
        if (!g_taken) std::exit(0);
    }).detach();
    for (;;) {
        HANDLE handles[32];
        DWORD count = listener->GetEventHandles(listener, handles, 32);
        if (count == 0) break;
        WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        if (!listener->CheckFileDescriptor(listener)) break;
    }
    return 0;
}
