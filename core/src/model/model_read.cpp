// Record readers. Members are visited in document order, so the first bad
// value in the text is the one reported; required keys are checked after the
// whole object, in key order. The strict reader already refused duplicates.
#include "model/model_json.hpp"
#include "json/read.hpp"

#include <initializer_list>
#include <optional>

namespace qarn {
namespace {

using json::Value;

// A JSON null and a key that is left out end the same way: callers start from an empty optional
// and call this only for a key that is present. A value other than null must be a valid id, so a
// bad one fails the read instead of turning into "none".
Result<std::optional<Uuid>> read_optional_uuid(const Value& v) {
    if (v.is_null()) return std::optional<Uuid>{};
    return std::optional<Uuid>(TRY(json::read_uuid(v)));
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(json::read_string(v)));
}

// The first of `keys` that the object lacks fails the read.
Result<void> require_all(const json::ObjectReader& obj, std::initializer_list<const char*> keys) {
    // The list order decides which key is named: an rdp object with neither key fails on width,
    // because its caller lists width before height.
    for (const char* key : keys)
        if (!obj.get(key)) return obj.missing(key);
    return ok();
}

Result<Protocol> read_protocol(const Value& v) {
    // read_variant gives the position of the matched name in the list, and the cast turns it
    // straight into the enum. The names must therefore stay in the order of the enumerators: "rdp"
    // is position 1 and Protocol::Rdp is 1. The same holds for the parity and flowControl lists
    // below.
    return static_cast<Protocol>(TRY(json::read_variant(v, {"ssh", "rdp", "serial"})));
}

Result<SshAuth> read_ssh_auth(const Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "internally tagged enum SshAuth"));
    // The kind is looked up before anything else because it decides which other key is needed.
    // Keys of the other kinds are not looked at, so a stray keyId beside kind "password" does no
    // harm.
    const Value* kind = TRY(obj.require("kind"));
    switch (TRY(json::read_variant(*kind, {"password", "key", "vaultKey"}))) {
    case 0:
        return SshAuth::password();
    case 1:
        return SshAuth::key(TRY(json::read_string(*TRY(obj.require("path")))));
    // Position 2, "vaultKey". An unknown kind never gets here, since read_variant has already
    // failed.
    default:
        return SshAuth::vault_key(TRY(json::read_uuid(*TRY(obj.require("keyId")))));
    }
}

Result<RdpOptions> read_rdp(const Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "struct RdpOptions"));
    RdpOptions r;
    r.domain.reset();
    for (const auto& m : v.members()) {
        if (m.key == "width")
            r.width = TRY(json::read_u16(m.value));
        else if (m.key == "height")
            r.height = TRY(json::read_u16(m.value));
        else if (m.key == "domain")
            r.domain = TRY(read_optional_string(m.value));
    }
    // The domain may be absent, the size may not: {"width": 1024} fails on height and does not
    // fall back to the default of 800.
    TRY(require_all(obj, {"width", "height"}));
    return r;
}

Result<SerialOptions> read_serial(const Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "struct SerialOptions"));
    SerialOptions s;
    for (const auto& m : v.members()) {
        const Value& x = m.value;
        if (m.key == "baudRate")
            s.baud_rate = TRY(json::read_u32(x));
        else if (m.key == "dataBits")
            s.data_bits = TRY(json::read_u8(x));
        else if (m.key == "parity")
            s.parity = static_cast<Parity>(TRY(json::read_variant(x, {"none", "odd", "even"})));
        else if (m.key == "stopBits")
            s.stop_bits = TRY(json::read_u8(x));
        else if (m.key == "flowControl")
            s.flow_control = static_cast<FlowControl>(TRY(json::read_variant(x, {"none", "software", "hardware"})));
    }
    // The serial object as a whole may be absent from a connection, but once present it must be
    // complete: {"baudRate": 115200} alone fails on dataBits. The defaults in SerialOptions
    // therefore never fill gaps in a partial object.
    TRY(require_all(obj, {"baudRate", "dataBits", "parity", "stopBits", "flowControl"}));
    return s;
}

// Stores one member in the matching field and passes on the first failure. A new Connection field
// needs a branch here as well as a line in both writers; without the branch its key would be
// skipped silently and the field would keep its default.
Result<void> read_connection_member(Connection& c, const Value::Member& m) {
    const std::string& k = m.key;
    const Value& x = m.value;
    if (k == "id")
        c.id = TRY(json::read_uuid(x));
    else if (k == "folderId")
        c.folder_id = TRY(read_optional_uuid(x));
    else if (k == "name")
        c.name = TRY(json::read_string(x));
    else if (k == "protocol")
        c.protocol = TRY(read_protocol(x));
    else if (k == "host")
        c.host = TRY(json::read_string(x));
    else if (k == "port")
        c.port = TRY(json::read_u16(x));
    else if (k == "username")
        c.username = TRY(json::read_string(x));
    else if (k == "sshAuth")
        c.ssh_auth = TRY(read_ssh_auth(x));
    else if (k == "rdp")
        c.rdp = TRY(read_rdp(x));
    else if (k == "jumpHostId")
        c.jump_host_id = TRY(read_optional_uuid(x));
    else if (k == "tunnels")
        c.tunnels = TRY(read_tunnels(x));
    else if (k == "serial")
        c.serial = TRY(read_serial(x));
    return ok(); // unknown keys are skipped
}

} // namespace

Result<Connection> read_connection(const Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "struct Connection"));
    Connection c;
    for (const auto& m : v.members())
        TRY(read_connection_member(c, m));
    // Keys not listed here may be absent and then keep the defaults of Connection: top level,
    // password login, 1280 by 800, no jump host, no tunnels, 9600 baud. The id is listed, so a
    // default-made id never leaves this function.
    TRY(require_all(obj, {"id", "name", "protocol", "host", "port", "username"}));
    return c;
}

Result<Folder> read_folder(const Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "struct Folder"));
    Folder f;
    for (const auto& m : v.members()) {
        if (m.key == "id")
            f.id = TRY(json::read_uuid(m.value));
        else if (m.key == "parentId")
            f.parent_id = TRY(read_optional_uuid(m.value));
        else if (m.key == "name")
            f.name = TRY(json::read_string(m.value));
    }
    TRY(require_all(obj, {"id", "name"}));
    return f;
}

Result<Tree> read_tree(const Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "struct Tree"));
    Tree t;
    for (const auto& m : v.members()) {
        if (m.key != "folders" && m.key != "connections") continue;
        // An empty array is fine, but null or an object in place of a list fails here, before its
        // items are touched.
        if (!m.value.is_array()) return json::invalid_type(m.value, "a sequence");
        for (const auto& item : m.value.items()) {
            if (m.key == "folders")
                t.folders.push_back(TRY(read_folder(item)));
            else
                t.connections.push_back(TRY(read_connection(item)));
        }
    }
    TRY(require_all(obj, {"folders", "connections"}));
    return t;
}

namespace {

// Reads each folder and connection as soon as it is parsed, so a large file
// never exists as a whole tree of values (about ten times its size). The
// first error of each list is kept for the pass in member order below, so
// the errors are those read_tree gives for the whole document.
class TreeSink : public json::ElementSink {
public:
    // These two keys must match the ones tested in parse_tree, which fetches the stored error by
    // the same key.
    bool wants(std::string_view key) const override { return key == "folders" || key == "connections"; }
    void element(std::string_view key, json::Value item) override {
        if (key == "folders") add(tree.folders, m_folders_error, read_folder(item));
        else add(tree.connections, m_connections_error, read_connection(item));
    }
    std::optional<AnyError>& error_of(std::string_view key) {
        return key == "folders" ? m_folders_error : m_connections_error;
    }

    Tree tree;

private:
    template <class T> static void add(std::vector<T>& list, std::optional<AnyError>& error, Result<T> r) {
        // Once a list has an error, its later items are dropped, so the error kept is the one for
        // the earliest bad item. The other list goes on filling, but its records are of no use if
        // parse_tree then returns the error.
        if (error) return;
        if (r.ok()) list.push_back(std::move(r).take());
        else error = std::move(r).take_error();
    }
    std::optional<AnyError> m_folders_error, m_connections_error;
};

} // namespace

Result<Tree> parse_tree(std::string_view text) {
    TreeSink sink;
    // A failure of the parse itself returns here, before the stored record errors are looked at.
    // So a file with a nameless folder near the top and broken JSON at the end reports the broken
    // JSON.
    auto v = TRY(json::parse(text, json::Positions::On, sink));
    auto obj = TRY(json::ObjectReader::open(v, "struct Tree"));
    for (const auto& m : v.members()) {
        if (m.key != "folders" && m.key != "connections") continue;
        if (!m.value.is_array()) return json::invalid_type(m.value, "a sequence");
        // With a bad record in both lists, the list that comes first in the file wins, whichever
        // key that is. The error is moved out of the sink, which is not used again after this
        // return.
        if (auto& error = sink.error_of(m.key)) return std::move(*error);
    }
    TRY(require_all(obj, {"folders", "connections"}));
    // The tree is a member of the sink and not a local variable, so without the move the return
    // would copy every record.
    return std::move(sink.tree);
}

} // namespace qarn
