/*
 * Turns folders, connections and whole trees into JSON by two parallel routes. One builds
 * json::Json values, each record function calling the helpers for its nested parts; the other
 * sends the same members straight to a json::Out, and dump_tree_pretty uses it to produce the file
 * text. Both share the enum name functions, whose spellings must match the lists accepted in
 * model_read.cpp. A key that is added, renamed or moved in one route needs the same change in the
 * other, or the two outputs differ.
 */
#include "model/model_json.hpp"

#include <nlohmann/json.hpp>

namespace qarn {
namespace {

// An empty id becomes an explicit null and the key stays in the object. The reader turns that null
// back into an empty optional, so the value survives a round trip.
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
    // Reached only for a value outside the enumerators, such as a cast from 7. The switch has no
    // default so that a compiler can warn when a new enumerator lacks a case. The two functions
    // below are built the same way.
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
    // SshAuth::Password has no fields, so the kind is all there is to write; the password itself
    // is not part of the record.
    if (a.is_password()) {
        j["kind"] = "password";
    } else if (const auto* k = a.as_key()) {
        j["kind"] = "key";
        j["path"] = k->path;
    } else {
        // The variant has three alternatives and two are ruled out above, which is why the pointer
        // is used without a null test. A fourth alternative would need its own branch before this
        // one.
        j["kind"] = "vaultKey";
        j["keyId"] = a.as_vault_key()->key_id.str();
    }
    return j;
}

// All twelve keys are written whatever the protocol, so an SSH connection also carries its rdp and
// serial objects. Settings of the protocols not in use thus survive a save and a load.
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

namespace {

// Writes key and value together, so a caller must not send the key first. It takes an optional;
// the record's own id always exists and goes through out.member instead.
void write_uuid(json::Out& out, std::string_view key, const std::optional<Uuid>& id) {
    out.key(key);
    if (id)
        out.string(id->str());
    else
        out.null();
}

void write_ssh_auth(json::Out& out, const SshAuth& a) {
    out.begin_object();
    if (a.is_password()) {
        out.member("kind", "password");
    } else if (const auto* k = a.as_key()) {
        out.member("kind", "key");
        out.member("path", k->path);
    } else {
        out.member("kind", "vaultKey");
        out.member("keyId", a.as_vault_key()->key_id.str());
    }
    out.end_object();
}

} // namespace

void write_folder(json::Out& out, const Folder& f) {
    out.begin_object();
    out.member("id", f.id.str());
    write_uuid(out, "parentId", f.parent_id);
    out.member("name", f.name);
    out.end_object();
}

void write_connection(json::Out& out, const Connection& c) {
    out.begin_object();
    out.member("id", c.id.str());
    write_uuid(out, "folderId", c.folder_id);
    out.member("name", c.name);
    out.member("protocol", protocol_name(c.protocol));
    out.member("host", c.host);
    out.member("port", c.port);
    out.member("username", c.username);
    // Nested values are written in two steps, the key and then exactly one value. Between these
    // two calls nothing else may go to the writer, or the key would be paired with the wrong
    // value.
    out.key("sshAuth");
    write_ssh_auth(out, c.ssh_auth);
    out.key("rdp");
    out.begin_object();
    out.member("width", c.rdp.width);
    out.member("height", c.rdp.height);
    out.key("domain");
    if (c.rdp.domain)
        out.string(*c.rdp.domain);
    else
        out.null();
    out.end_object();
    write_uuid(out, "jumpHostId", c.jump_host_id);
    out.key("tunnels");
    out.begin_array();
    // The tunnel members are spelled out here, while connection_json leaves them to tunnels_json.
    // Both must give the same keys in the same order.
    for (const Tunnel& t : c.tunnels) {
        out.begin_object();
        out.member("kind", tunnel_kind_name(t.kind));
        out.member("listenPort", t.listen_port);
        out.member("destHost", t.dest_host);
        out.member("destPort", t.dest_port);
        out.end_object();
    }
    out.end_array();
    out.key("serial");
    out.begin_object();
    out.member("baudRate", c.serial.baud_rate);
    out.member("dataBits", c.serial.data_bits);
    out.member("parity", parity_name(c.serial.parity));
    out.member("stopBits", c.serial.stop_bits);
    out.member("flowControl", flow_control_name(c.serial.flow_control));
    out.end_object();
    out.end_object();
}

// An empty list still gives an empty array. That matters for the file, because the reader requires
// both the folders and the connections key.
void write_folders(json::Out& out, const std::vector<Folder>& list) {
    out.begin_array();
    for (const auto& f : list)
        write_folder(out, f);
    out.end_array();
}

void write_connections(json::Out& out, const std::vector<Connection>& list) {
    out.begin_array();
    for (const auto& c : list)
        write_connection(out, c);
    out.end_array();
}

// Written straight into the text: the file of a large tree is rewritten on
// every change, and building it as a document first took most of the save.
std::string dump_tree_pretty(const Tree& t) {
    std::string text;
    // A rough size to avoid repeated growth: 10 folders and 100 connections reserve 2560 + 102400
    // + 64 = 105024 bytes. It is no limit; longer names or many tunnels just make the string grow.
    text.reserve(256 * t.folders.size() + 1024 * t.connections.size() + 64);
    // The writer appends to text, so text is declared first and outlives it.
    json::Out out(text, json::Out::Style::Pretty);
    out.begin_object();
    out.key("folders");
    write_folders(out, t.folders);
    out.key("connections");
    write_connections(out, t.connections);
    out.end_object();
    return text;
}

} // namespace qarn
