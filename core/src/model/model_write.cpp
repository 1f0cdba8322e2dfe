#include "model/model_json.hpp"

#include <nlohmann/json.hpp>

namespace qarn {
namespace {

json::Json optional_uuid(const std::optional<Uuid>& id) { return id ? json::Json(id->str()) : json::Json(nullptr); }

json::Json rdp_json(const RdpOptions& r) {
    json::Json j = json::Json::object();
    j["width"] = r.width;
    j["height"] = r.height;
    j["domain"] = r.domain ? json::Json(*r.domain) : json::Json(nullptr);
    return j;
}

json::Json serial_json(const SerialOptions& s) {
    json::Json j = json::Json::object();
    j["baudRate"] = s.baud_rate;
    j["dataBits"] = s.data_bits;
    j["parity"] = parity_name(s.parity);
    j["stopBits"] = s.stop_bits;
    j["flowControl"] = flow_control_name(s.flow_control);
    return j;
}

} // namespace

const char* protocol_name(Protocol p) {
    switch (p) {
    case Protocol::Ssh:
        return "ssh";
    case Protocol::Rdp:
        return "rdp";
    case Protocol::Serial:
        return "serial";
    }
    return "ssh";
}

const char* parity_name(Parity p) {
    switch (p) {
    case Parity::None:
        return "none";
    case Parity::Odd:
        return "odd";
    case Parity::Even:
        return "even";
    }
    return "none";
}

const char* flow_control_name(FlowControl f) {
    switch (f) {
    case FlowControl::None:
        return "none";
    case FlowControl::Software:
        return "software";
    case FlowControl::Hardware:
        return "hardware";
    }
    return "none";
}

json::Json protocol_json(Protocol p) { return json::Json(protocol_name(p)); }

json::Json ssh_auth_json(const SshAuth& a) {
    json::Json j = json::Json::object();
    if (a.is_password()) {
        j["kind"] = "password";
    } else if (const auto* k = a.as_key()) {
        j["kind"] = "key";
        j["path"] = k->path;
    } else {
        j["kind"] = "vaultKey";
        j["keyId"] = a.as_vault_key()->key_id.str();
    }
    return j;
}

json::Json connection_json(const Connection& c) {
    json::Json j = json::Json::object();
    j["id"] = c.id.str();
    j["folderId"] = optional_uuid(c.folder_id);
    j["name"] = c.name;
    j["protocol"] = protocol_name(c.protocol);
    j["host"] = c.host;
    j["port"] = c.port;
    j["username"] = c.username;
    j["sshAuth"] = ssh_auth_json(c.ssh_auth);
    j["rdp"] = rdp_json(c.rdp);
    j["jumpHostId"] = optional_uuid(c.jump_host_id);
    j["tunnels"] = tunnels_json(c.tunnels);
    j["serial"] = serial_json(c.serial);
    return j;
}

json::Json folder_json(const Folder& f) {
    json::Json j = json::Json::object();
    j["id"] = f.id.str();
    j["parentId"] = optional_uuid(f.parent_id);
    j["name"] = f.name;
    return j;
}

json::Json folders_json(const std::vector<Folder>& list) {
    json::Json j = json::Json::array();
    for (const auto& f : list)
        j.push_back(folder_json(f));
    return j;
}

json::Json connections_json(const std::vector<Connection>& list) {
    json::Json j = json::Json::array();
    for (const auto& c : list)
        j.push_back(connection_json(c));
    return j;
}

json::Json tree_json(const Tree& t) {
    json::Json j = json::Json::object();
    j["folders"] = folders_json(t.folders);
    j["connections"] = connections_json(t.connections);
    return j;
}

std::string dump_tree_pretty(const Tree& t) { return json::dump_pretty(tree_json(t)); }

} // namespace qarn
