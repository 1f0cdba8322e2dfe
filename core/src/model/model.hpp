// The connection tree records: plain values that every component copies
// freely. The master copy lives in the Store; everything else holds copies.
#pragma once

#include "error/result.hpp"
#include "text/uuid.hpp"
#include "tunnel/tunnel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarn {

enum class Protocol { Ssh, Rdp, Serial };
enum class Parity { None, Odd, Even };
enum class FlowControl { None, Software, Hardware };

// How an SSH connection logs in.
struct SshAuth {
    struct Password {
        bool operator==(const Password&) const = default;
    };
    struct Key {
        std::string path; // a local private-key file
        bool operator==(const Key&) const = default;
    };
    struct VaultKey {
        Uuid key_id; // a key stored in the vault
        bool operator==(const VaultKey&) const = default;
    };
    std::variant<Password, Key, VaultKey> value = Password{};

    static SshAuth password() { return {}; }
    static SshAuth key(std::string path) { return {Key{std::move(path)}}; }
    static SshAuth vault_key(Uuid id) { return {VaultKey{id}}; }
    bool is_password() const { return std::holds_alternative<Password>(value); }
    const Key* as_key() const { return std::get_if<Key>(&value); }
    const VaultKey* as_vault_key() const { return std::get_if<VaultKey>(&value); }
    bool operator==(const SshAuth&) const = default;
};

struct RdpOptions {
    std::uint16_t width = 1280;
    std::uint16_t height = 800;
    std::optional<std::string> domain;
    bool operator==(const RdpOptions&) const = default;
};

struct SerialOptions {
    std::uint32_t baud_rate = 9600;
    std::uint8_t data_bits = 8;
    Parity parity = Parity::None;
    std::uint8_t stop_bits = 1;
    FlowControl flow_control = FlowControl::None;
    bool operator==(const SerialOptions&) const = default;
};

struct Connection {
    Uuid id;
    std::optional<Uuid> folder_id; // none: top level
    std::string name;
    Protocol protocol = Protocol::Ssh;
    std::string host; // the device path for a serial connection
    std::uint16_t port = 0;
    std::string username;
    SshAuth ssh_auth;
    RdpOptions rdp;
    std::optional<Uuid> jump_host_id; // SSH only; none: direct
    std::vector<Tunnel> tunnels;      // SSH only
    SerialOptions serial;
    bool operator==(const Connection&) const = default;
};

struct Folder {
    Uuid id;
    std::optional<Uuid> parent_id; // none: top level
    std::string name;
    bool operator==(const Folder&) const = default;
};

struct Tree {
    std::vector<Folder> folders;         // file order
    std::vector<Connection> connections; // file order

    // First record with this id in list order, or null. Linear scans.
    const Connection* connection(const Uuid& id) const;
    Connection* connection(const Uuid& id);
    const Folder* folder(const Uuid& id) const;
    Folder* folder(const Uuid& id);

    // The SSH jump hosts in front of a connection, the host to dial first
    // at the front and the connection's own jump host last; at most 5.
    // Fails with "conn.notFound", "conn.jumpMissing" {name}, "conn.jumpLoop"
    // {name}, "conn.jumpNotSsh" {name} or "conn.jumpTooDeep" {max}.
    Result<std::vector<Connection>> jump_chain(const Uuid& id) const;
    // The same walk for a given target record, which stands in for the
    // stored record with its id (as if it were saved).
    Result<std::vector<Connection>> jump_chain_of(const Connection& target) const;

    // True when following parentId from `folder` reaches `ancestor` (also
    // when they are equal). Stops at a folder seen before, so a cyclic tree
    // cannot hang it.
    bool is_descendant_or_self(const Uuid& folder, const Uuid& ancestor) const;
    // True when walking up from `start` (a parent id) meets `id`; the walk
    // stops at an unknown id, at a folder without parent or at one seen before.
    bool walk_up_meets(const Uuid& start, const Uuid& id) const;

    bool operator==(const Tree&) const = default;
};

constexpr std::size_t kMaxJumpHosts = 5;

} // namespace qarn
