/*
 * Moves import records between JSON and plain values, marks the ones already saved, and builds the
 * folder tree that is merged into the store. A preview goes out through import_preview_json, the
 * items come back through read_import_items, and build_tree turns them into folders and
 * connections. The readers stop at the first error and pass it up through TRY. The size functions
 * count the output of the JSON writers by hand, so the two must change together.
 */
#include "import/import.hpp"

#include "model/model_json.hpp"
#include "text/unicode.hpp"
#include "json/read.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <tuple>
#include <unordered_map>

namespace qarn {
namespace {

using DupKey = std::tuple<bool, std::string, std::uint16_t, std::string>;

// Protocol counts only as RDP or not, so SSH and serial entries with the same host, port and user
// match. " Example.COM " and "example.com" give the same key, while "Bob" and "bob" as users do
// not.
DupKey dup_key(Protocol p, std::string_view host, std::uint16_t port, const std::string& user) {
    return {p == Protocol::Rdp, text::to_lower(text::trim(host)), port, user};
}

const char* note_name(Note n) { return n == Note::PasswordNotImported ? "passwordNotImported" : "ppkKey"; }
const char* reason_name(SkipReason r) { return r == SkipReason::UnsupportedType ? "unsupportedType" : "noHost"; }

json::Json strings_json(const FolderPath& list) {
    json::Json j = json::Json::array();
    for (const auto& s : list)
        j.push_back(s);
    return j;
}

Result<std::vector<std::string>> read_strings(const json::Value& v) {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    std::vector<std::string> out;
    for (const auto& item : v.items())
        out.push_back(TRY(json::read_string(item)));
    return out;
}

// The names stand in the order of Note's enumerators because the result is cast straight to Note;
// a new note must take the same place in both.
Result<std::vector<Note>> read_notes(const json::Value& v) {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    std::vector<Note> out;
    for (const auto& item : v.items())
        out.push_back(static_cast<Note>(TRY(json::read_variant(item, {"passwordNotImported", "ppkKey"}))));
    return out;
}

// A folder of the tree being built, by its parent's id and its name.
struct FolderKey {
    // The parent is part of the key so that folders of the same name under different parents stay
    // apart.
    Uuid parent;
    std::string name;
    bool operator==(const FolderKey&) const = default;
};
struct FolderKeyHash {
    std::size_t operator()(const FolderKey& k) const {
        return std::hash<Uuid>{}(k.parent) ^ (std::hash<std::string>{}(k.name) * 0x9E3779B97F4A7C15ull);
    }
};
using FolderIndex = std::unordered_map<FolderKey, Uuid, FolderKeyHash>;

// An unknown key matches no branch and is skipped. Absent keys go unnoticed here; read_import_item
// looks for them afterwards.
Result<void> read_item_member(ImportItem& it, const json::Value::Member& m) {
    const json::Value& x = m.value;
    if (m.key == "folder")
        it.folder = TRY(read_strings(x));
    else if (m.key == "name")
        it.name = TRY(json::read_string(x));
    else if (m.key == "protocol")
        it.protocol = static_cast<Protocol>(TRY(json::read_variant(x, {"ssh", "rdp", "serial"})));
    else if (m.key == "host")
        it.host = TRY(json::read_string(x));
    else if (m.key == "port")
        it.port = TRY(json::read_u16(x));
    else if (m.key == "username")
        it.username = TRY(json::read_string(x));
    else if (m.key == "keyPath")
        it.key_path = x.is_null() ? std::nullopt : std::optional(TRY(json::read_string(x)));
    else if (m.key == "notes")
        it.notes = TRY(read_notes(x));
    else if (m.key == "duplicate")
        it.duplicate = TRY(json::read_bool(x));
    return ok();
}

// The folder of `path` in the tree being built, made (with its missing
// parents) on first use. Each level is looked up by its parent's id and its
// name, so a path costs one step per piece, however deep it is.
Uuid folder_for(Tree& tree, FolderIndex& made, const FolderPath& path) {
    // The root must already be the first folder, as build_tree sees to; an empty path returns it.
    Uuid id = tree.folders.front().id;
    for (const std::string& name : path) {
        // Inserts a placeholder id and finds an existing folder in one lookup. After {"A"}, the
        // path {"A", "B"} finds A and makes only B.
        auto [it, inserted] = made.try_emplace({id, name});
        if (inserted) {
            it->second = Uuid::v4();
            // `id` is still the parent here, so it may move on to the new folder only after this.
            // Parents therefore always stand before their children in the list.
            tree.folders.push_back({it->second, id, name});
        }
        id = it->second;
    }
    return id;
}

} // namespace

// begin() and end() each call this, so the root must give the same empty vector every time for the
// two iterators to belong together.
const std::vector<std::string>& FolderPath::pieces() const {
    static const std::vector<std::string> root;
    return m_pieces ? *m_pieces : root;
}

// Collects the saved keys once, then looks each item up. Both true and false are written, so
// earlier marks are replaced; two equal items within the preview do not mark each other.
void ImportPreview::mark_duplicates(const Tree& saved) {
    std::set<DupKey> keys;
    for (const auto& c : saved.connections)
        keys.insert(dup_key(c.protocol, c.host, c.port, c.username));
    for (auto& item : items)
        item.duplicate = keys.count(dup_key(item.protocol, item.host, item.port, item.username)) > 0;
}

std::vector<ImportSource> available_import_sources() { return {ImportSource::Mobaxterm}; }

// The names follow the order of ImportSource's enumerators, since the result is cast to it.
// "putty" is accepted here although available_import_sources does not offer it.
Result<ImportSource> read_import_source(const json::Value& v) {
    return static_cast<ImportSource>(TRY(json::read_variant(v, {"mobaxterm", "putty"})));
}

json::Json import_sources_json(const std::vector<ImportSource>& sources) {
    json::Json j = json::Json::array();
    for (auto s : sources)
        j.push_back(s == ImportSource::Mobaxterm ? "mobaxterm" : "putty");
    return j;
}

Result<ImportItem> read_import_item(const json::Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "struct ImportItem"));
    ImportItem it;
    for (const auto& m : v.members())
        TRY(read_item_member(it, m));
    // Runs after the members are read, so a bad value is reported before a missing key. "keyPath"
    // is left out because it is optional.
    for (const char* key : {"folder", "name", "protocol", "host", "port", "username", "notes", "duplicate"})
        if (!obj.get(key)) return obj.missing(key);
    return it;
}

// One bad item fails the whole list; no partial result is returned.
Result<std::vector<ImportItem>> read_import_items(const json::Value& v) {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    std::vector<ImportItem> out;
    for (const auto& item : v.items())
        out.push_back(TRY(read_import_item(item)));
    return out;
}

json::Json import_item_json(const ImportItem& item) {
    json::Json j = json::Json::object();
    j["folder"] = strings_json(item.folder);
    j["name"] = item.name;
    j["protocol"] = protocol_name(item.protocol);
    j["host"] = item.host;
    j["port"] = item.port;
    j["username"] = item.username;
    // The key is written even without a path, as null, and import_item_json_size counts those four
    // characters.
    j["keyPath"] = item.key_path ? json::Json(*item.key_path) : json::Json(nullptr);
    json::Json notes = json::Json::array();
    for (auto n : item.notes)
        notes.push_back(note_name(n));
    j["notes"] = std::move(notes);
    j["duplicate"] = item.duplicate;
    return j;
}

json::Json skipped_json(const Skipped& s) {
    json::Json j = json::Json::object();
    j["folder"] = strings_json(s.folder);
    j["name"] = s.name;
    j["kind"] = s.kind;
    j["reason"] = reason_name(s.reason);
    return j;
}

namespace {

// The array length includes the terminating NUL, so literal("null") is 4.
template <std::size_t N> constexpr std::size_t literal(const char (&)[N]) { return N - 1; }

// Two brackets and a comma between pieces; the empty case is apart because size() - 1 would wrap
// around. {"A", "BC"} takes 2 + 1 + 3 + 4 = 10.
std::size_t strings_json_size(const FolderPath& list) {
    std::size_t n = 2 + (list.empty() ? 0 : list.size() - 1);
    for (const auto& s : list)
        n += json::quoted_size(s);
    return n;
}

} // namespace

std::size_t import_item_json_size(const ImportItem& item) {
    // The skeleton holds all keys, colons, commas and braces and the brackets of "notes"; the
    // brackets of "folder" come from strings_json_size. A key added to import_item_json must be
    // added here too.
    std::size_t n = literal(R"({"folder":,"name":,"protocol":,"host":,"port":,"username":,"keyPath":,"notes":[],"duplicate":})");
    n += strings_json_size(item.folder) + json::quoted_size(item.name) +
         json::quoted_size(protocol_name(item.protocol)) + json::quoted_size(item.host) +
         std::to_string(item.port).size() + json::quoted_size(item.username) +
         (item.key_path ? json::quoted_size(*item.key_path) : literal("null")) +
         (item.duplicate ? literal("true") : literal("false"));
    // Each note after the first brings a comma.
    for (std::size_t i = 0; i < item.notes.size(); ++i)
        n += (i ? 1 : 0) + json::quoted_size(note_name(item.notes[i]));
    return n;
}

std::size_t skipped_json_size(const Skipped& s) {
    return literal(R"({"folder":,"name":,"kind":,"reason":})") + strings_json_size(s.folder) +
           json::quoted_size(s.name) + json::quoted_size(s.kind) + json::quoted_size(reason_name(s.reason));
}

json::Json import_preview_json(const ImportPreview& p) {
    json::Json items = json::Json::array(), skipped = json::Json::array();
    for (const auto& i : p.items)
        items.push_back(import_item_json(i));
    for (const auto& s : p.skipped)
        skipped.push_back(skipped_json(s));
    json::Json j = json::Json::object();
    j["items"] = std::move(items);
    j["skipped"] = std::move(skipped);
    return j;
}

Tree build_tree(const std::vector<ImportItem>& items, std::string_view root_name) {
    Tree tree;
    // Must come before any folder_for call, which takes the first folder as the root.
    tree.folders.push_back({Uuid::v4(), std::nullopt, std::string(root_name)});
    FolderIndex made;
    for (const auto& item : items) {
        Connection c;
        c.id = Uuid::v4();
        c.folder_id = folder_for(tree, made, item.folder);
        c.name = item.name;
        c.protocol = item.protocol;
        c.host = item.host;
        c.port = item.port;
        c.username = item.username;
        // A key path on an RDP or serial item is dropped, and an SSH item without one keeps the
        // default ssh_auth.
        if (item.protocol == Protocol::Ssh && item.key_path) c.ssh_auth = SshAuth::key(*item.key_path);
        tree.connections.push_back(std::move(c));
    }
    return tree;
}

// Has to fail every time: read_import_preview takes the error without testing ok().
Result<std::vector<ImportItem>> putty::read_registry() { return UserError("import.putty.unsupported"); }

} // namespace qarn
