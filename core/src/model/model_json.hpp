// The one JSON form of the tree records. Readers work on values parsed by the
// strict reader (positions on for files, off for command arguments) and fail
// with serde-style texts: "missing field `k`", "unknown variant `v`, expected
// one of ...". Writers never fail and keep the documented key order.
#pragma once

#include "model/model.hpp"
#include "json/out.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <string>
#include <string_view>

namespace qarn {

const char* protocol_name(Protocol p);        // "ssh", "rdp", "serial"
const char* parity_name(Parity p);            // "none", "odd", "even"
const char* flow_control_name(FlowControl f); // "none", "software", "hardware"

Result<Connection> read_connection(const json::Value& v);
Result<Folder> read_folder(const json::Value& v);
Result<Tree> read_tree(const json::Value& v);
// The bytes of a tree file: one JSON value, positions in every error.
Result<Tree> parse_tree(std::string_view text);

// The Protocol as a JSON string value.
json::Json protocol_json(Protocol p);
json::Json ssh_auth_json(const SshAuth& a);
json::Json connection_json(const Connection& c);
json::Json folder_json(const Folder& f);
json::Json folders_json(const std::vector<Folder>& list);
json::Json connections_json(const std::vector<Connection>& list);
json::Json tree_json(const Tree& t);
// The same forms written straight into text (large trees), equal to the
// dumps of the values above.
void write_folder(json::Out& out, const Folder& f);
void write_connection(json::Out& out, const Connection& c);
void write_folders(json::Out& out, const std::vector<Folder>& list);
void write_connections(json::Out& out, const std::vector<Connection>& list);
// The tree file's layout: two spaces per level, no final newline.
std::string dump_tree_pretty(const Tree& t);

} // namespace qarn
