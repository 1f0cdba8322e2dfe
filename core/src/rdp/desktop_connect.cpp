// The connection sequence on FreeRDP 2. FreeRDP runs the steps itself; this
// file hands it an already connected socket (so the TCP step, its target
// and every stage's time limit are ours), checks the certificate's public
// key against its pin in the one callback that runs between the TLS
// handshake and the first CredSSP message, and maps each failure to the key
// of the stage it happened in.
#include "rdp/config.hpp"
#include "rdp/desktop.hpp"
#include "rdp/freerdp_layer.hpp"
#include "rdp/pin.hpp"
#include "rdp/server_name.hpp"

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qarn::rdp::detail {
namespace {

// FreeRDP allocates ContextSize bytes; ours carries the way back, and
// FreeRDP's own handler of channel data.
struct Context {
    rdpContext base;
    Desktop* desktop;
    pReceiveChannelData receive;
};

Desktop* of(freerdp* instance) { return reinterpret_cast<Context*>(instance->context)->desktop; }

BOOL cb_receive_channel_data(freerdp* instance, UINT16 id, const BYTE* data, size_t size, UINT32 flags,
                             size_t total) {
    auto* c = reinterpret_cast<Context*>(instance->context);
    if (!c->desktop->channel_chunk(id, data, size, flags, total)) return TRUE; // held back, the session goes on
    if (c->receive) return c->receive(instance, id, data, size, flags, total);
    return freerdp_channels_data(instance, id, data, size, flags, total);
}

BOOL cb_pre_connect(freerdp* instance) { return of(instance)->pre_connect() ? TRUE : FALSE; }
void cb_channel_connected(void* context, ChannelConnectedEventArgs* e) {
    of(static_cast<rdpContext*>(context)->instance)->channel_connected(e->name, e->pInterface);
}
void cb_state(void* context, ConnectionStateChangeEventArgs* e) {
    of(static_cast<rdpContext*>(context)->instance)->state_changed(e->state);
}
void cb_activated(void* context, ActivatedEventArgs* e) {
    if (!e->firstActivation) of(static_cast<rdpContext*>(context)->instance)->reactivated();
}
void cb_channel_disconnected(void* context, ChannelDisconnectedEventArgs* e) {
    of(static_cast<rdpContext*>(context)->instance)->channel_disconnected(e->name);
}
BOOL cb_post_connect(freerdp* instance) { return of(instance)->post_connect() ? TRUE : FALSE; }
void cb_post_disconnect(freerdp* instance) { of(instance)->post_disconnect(); }
// Nothing ever prompts: credentials come only from the open.
BOOL cb_authenticate(freerdp*, char**, char**, char**) { return FALSE; }
int cb_verify_x509(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD) {
    return of(instance)->verify_certificate(reinterpret_cast<const char*>(data), length);
}
// Not called with external certificate management; refuse should they be.
DWORD cb_verify_ex(freerdp*, const char*, UINT16, const char*, const char*, const char*, const char*, DWORD) {
    return 0;
}
DWORD cb_verify_changed_ex(freerdp*, const char*, UINT16, const char*, const char*, const char*, const char*,
                           const char*, const char*, const char*, DWORD) {
    return 0;
}

// The selected protocol of the negotiation answer: standard RDP security.
constexpr UINT32 kProtocolRdp = 0x00000000;

// Standard RDP security has no certificate to pin and sends the password
// under the server's own RC4 keys: this client does not offer it.
AnyError standard_security_only() {
    return UserError("rdp.negotiate")
        .caused_by(AnyError::text("the server insists on standard RDP security, which this client does not offer "
                                  "(it needs TLS or network-level authentication)"));
}

std::string seconds(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

} // namespace

Desktop::Desktop(RdpParams params, Shared<KnownHosts> trust, runtime::Sender<events::SessionEvent> events,
                 StageLimits limits, std::shared_ptr<runtime::OutputGate> gate)
    : m_params(std::move(params)), m_trust(std::move(trust)), m_events(std::move(events)), m_limits(limits),
      m_gate(std::move(gate)) {}

Desktop::~Desktop() {
    if (m_instance) {
        if (m_connected) freerdp_disconnect(m_instance);
        if (m_gdi) post_disconnect();
        if (m_context) freerdp_context_free(m_instance);
        freerdp_free(m_instance);
    }
    std::free(m_pipe_host);
    m_lease.reset();
}

bool Desktop::create_instance() {
    m_instance = freerdp_new();
    if (!m_instance) return false;
    m_instance->ContextSize = sizeof(Context);
    m_instance->PreConnect = cb_pre_connect;
    m_instance->PostConnect = cb_post_connect;
    m_instance->PostDisconnect = cb_post_disconnect;
    m_instance->Authenticate = cb_authenticate;
    m_instance->GatewayAuthenticate = cb_authenticate;
    m_instance->VerifyX509Certificate = cb_verify_x509;
    m_instance->VerifyCertificateEx = cb_verify_ex;
    m_instance->VerifyChangedCertificateEx = cb_verify_changed_ex;
    if (!freerdp_context_new(m_instance)) return false;
    m_context = true;
    // FreeRDP 2 announces every change of its connection state, but does
    // not register the event type, so nobody could subscribe: added here.
    wEventType state_event[] = {DEFINE_EVENT_ENTRY(ConnectionStateChange)};
    PubSub_AddEventTypes(m_instance->context->pubSub, state_event, 1);
    PubSub_SubscribeConnectionStateChange(m_instance->context->pubSub, cb_state);
    auto* context = reinterpret_cast<Context*>(m_instance->context);
    context->desktop = this;
    context->receive = m_instance->ReceiveChannelData;
    m_instance->ReceiveChannelData = cb_receive_channel_data;
    return true;
}

Result<void> Desktop::open(Connected tcp) {
    auto config_path = private_config_path();
    if (!config_path) return UserError("rdp.negotiate").caused_by(std::move(config_path).take_error());
    if (!create_instance()) return UserError("rdp.negotiate").caused_by(AnyError::text("FreeRDP could not start"));
    rdpSettings* settings = m_instance->settings;
    bool configured = connector_config(settings, m_params, *config_path);
    m_auto_logon = freerdp_settings_get_bool(settings, FreeRDP_AutoLogonEnabled) == TRUE;
    m_params.password.clear();
    if (!configured) {
        wipe_password(settings);
        return UserError("rdp.negotiate").caused_by(AnyError::text("FreeRDP refused the connection settings"));
    }
    auto sni = tls_server_name(m_params.host);
    if (!sni) {
        wipe_password(settings);
        return std::move(sni).take_error();
    }
    m_sni = std::move(sni).take();
    // FreeRDP takes a connected socket as the host "|" with the descriptor
    // as the port, and closes the descriptor itself. The host's real name
    // goes in once the connection starts (put_wire_names), for the TLS
    // server name and the NLA service name. The watchdog keeps a duplicate
    // to shut the connection down when a stage runs out.
    auto lease = SocketLease::place(std::move(tcp.socket));
    if (!lease) {
        wipe_password(settings);
        return std::move(lease).take_error();
    }
    m_lease.emplace(std::move(lease).take());
    int watch_fd = ::fcntl(m_lease->number(), F_DUPFD_CLOEXEC, 0);
    m_watchdog = std::make_unique<Watchdog>(watch_fd);
    m_watchdog->arm(Negotiate, m_limits.negotiate);
    freerdp_settings_set_string(settings, FreeRDP_ServerHostname, "|");
    freerdp_settings_set_uint32(settings, FreeRDP_ServerPort, static_cast<UINT32>(m_lease->number()));
    // FreeRDP makes the connection request's cookie of the user name it
    // holds when the connection starts: none, so the name never goes out
    // before TLS. put_wire_names gives it back for NLA and the client info.
    m_username = settings->Username ? settings->Username : "";
    freerdp_settings_set_string(settings, FreeRDP_Username, nullptr);

    take_standard_security_only();
    BOOL connected = freerdp_connect(m_instance);
    std::optional<int> fired = m_watchdog->fired();
    m_watchdog.reset();
    wipe_password(settings);
    bool standard_only = take_standard_security_only();
    if (!connected) {
        if (m_failure) return *m_failure;
        if (standard_only && m_stage == Negotiate) return standard_security_only();
        UINT32 code = freerdp_get_last_error(m_instance->context);
        if (fired) {
            const char* key = *fired == Finalise ? "rdp.login"
                              : code == FREERDP_ERROR_TLS_CONNECT_FAILED ? "rdp.tls"
                                                                         : "rdp.negotiate";
            auto limit = *fired == Finalise ? m_limits.finalise : m_limits.negotiate;
            return UserError(key).caused_by(AnyError::text("no answer from the server within " + seconds(limit)));
        }
        if (m_stage == Finalise) return rdp_error("rdp.login", code);
        return rdp_error(code == FREERDP_ERROR_TLS_CONNECT_FAILED ? "rdp.tls" : "rdp.negotiate", code);
    }
    m_connected = true;
    return qarn::ok();
}

// FreeRDP's connection starts (it has taken the cookie, none, and the host
// "|" to connect through): the names for what follows. The negotiation keeps
// pointing at the "|" text, so that text stays alive, ours, until the end.
void Desktop::put_wire_names() {
    rdpSettings* s = m_instance->settings;
    m_pipe_host = s->ServerHostname;
    s->ServerHostname = m_sni ? _strdup(m_sni->c_str()) : nullptr;
    freerdp_settings_set_string(s, FreeRDP_Username, m_username.c_str());
}

// A second connection on the same instance: FreeRDP's reconnect after a
// lost transport, or a server's redirection to another host. Either would
// make FreeRDP resolve and connect by itself, outside our limits: the host
// it is about to connect to becomes "|" (the descriptor it finds is the
// dead lease) and the attempt is aborted, so nothing reaches the network.
void Desktop::refuse_reconnect() {
    m_reconnect_refused = true;
    rdpSettings* s = m_instance->settings;
    s->TargetNetAddressCount = 0;
    if (char* host = s->ServerHostname; host && host[0]) {
        host[0] = '|';
        host[1] = '\0';
    }
    freerdp_abort_connect(m_instance);
}

void Desktop::state_changed(int state) {
    if (state == CONNECTION_STATE_NEGO) {
        if (m_negotiating) return refuse_reconnect();
        m_negotiating = true;
        return put_wire_names();
    }
    // FreeRDP turns auto-logon on by itself once a TLS (not NLA) connection
    // with a user and any password, an empty one too, is negotiated, right
    // before the MCS connection starts; the client info, written later,
    // goes out with the flag as the configuration has it.
    if (state == CONNECTION_STATE_MCS_CONNECT) {
        rdpSettings* s = m_instance->settings;
        // The negotiation is through. FreeRDP 2.11 fails it itself when the
        // server picks standard RDP security, which was not offered (xrdp
        // with security_layer=rdp); should a build go on under it, it ends
        // here, before anything of the user goes out.
        if (!m_failure && freerdp_settings_get_uint32(s, FreeRDP_SelectedProtocol) == kProtocolRdp) {
            // FreeRDP would go on under standard RDP security itself, the
            // password included; the socket is shut so nothing more leaves.
            m_failure = standard_security_only();
            if (m_lease) ::shutdown(m_lease->number(), SHUT_RDWR);
            freerdp_abort_connect(m_instance);
            return;
        }
        freerdp_settings_set_bool(s, FreeRDP_AutoLogonEnabled, m_auto_logon ? TRUE : FALSE);
        return;
    }
    if (state == CONNECTION_STATE_ACTIVE) {
        m_was_active = true;
        m_reactivating = false;
    } else if (m_was_active && (state == CONNECTION_STATE_CAPABILITIES_EXCHANGE || state == CONNECTION_STATE_FINALIZATION)) {
        m_reactivating = true;
    }
}

int Desktop::verify_certificate(const char* pem, std::size_t length) {
    auto key = subject_public_key(std::string_view(pem, length));
    if (!key) {
        AnyError e = std::move(key).take_error();
        if (e.has_code("rdp.noPublicKey")) m_failure = std::move(e);
        else m_failure = UserError("rdp.tls").caused_by(std::move(e));
        return 0;
    }
    std::string fingerprint = hex_fingerprint(*key);
    AcceptNew accept = m_params.accept_new_certificate ? AcceptNew::Yes : AcceptNew::No;
    auto outcome = check_certificate(*m_trust, m_params.host, m_params.port, fingerprint, accept);
    if (!outcome) {
        m_failure = std::move(outcome).take_error();
        return 0;
    }
    if (*outcome != PinOutcome::Known) {
        const char* code = *outcome == PinOutcome::Trusted ? "rdp.certTrusted" : "rdp.certReplaced";
        UserError notice = UserError(code)
                               .with("target", pin_target(m_params.host, m_params.port))
                               .with("fingerprint", fingerprint);
        m_events.send(events::Notice{Part::coded(notice)});
    }
    m_stage = Finalise;
    if (m_watchdog) m_watchdog->arm(Finalise, m_limits.finalise);
    // No TLS server name for an address; NLA's service name still needs it.
    rdpSettings* s = m_instance->settings;
    if (!s->ServerHostname) s->ServerHostname = _strdup(m_params.host.c_str());
    return 1;
}

// The clipboard (a static channel) and display control (a dynamic one,
// with the dynamic-channel carrier) come built into FreeRDP's client
// library; their interfaces arrive through ChannelConnected.
bool Desktop::pre_connect() {
    static std::once_flag once;
    std::call_once(once, [] { freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0); });
    rdpContext* context = m_instance->context;
    PubSub_SubscribeChannelConnected(context->pubSub, cb_channel_connected);
    PubSub_SubscribeChannelDisconnected(context->pubSub, cb_channel_disconnected);
    PubSub_SubscribeActivated(context->pubSub, cb_activated);
    return freerdp_client_load_addins(context->channels, m_instance->settings) == TRUE;
}

bool Desktop::post_connect() {
    rdpSettings* s = m_instance->settings;
    if ((m_failure = size_refused(s->DesktopWidth, s->DesktopHeight))) return false;
    if (!gdi_init(m_instance, PIXEL_FORMAT_RGBA32)) return false;
    m_gdi = true;
    rdpUpdate* update = m_instance->update;
    update->EndPaint = [](rdpContext* c) -> BOOL { return of(c->instance)->end_paint() ? TRUE : FALSE; };
    update->DesktopResize = [](rdpContext* c) -> BOOL { return of(c->instance)->desktop_resize() ? TRUE : FALSE; };
    return true;
}

void Desktop::post_disconnect() {
    if (!m_gdi) return;
    m_gdi = false;
    gdi_free(m_instance);
}

} // namespace qarn::rdp::detail
