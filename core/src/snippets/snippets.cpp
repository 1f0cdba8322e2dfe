/*
 * Turns snippets into JSON and back and keeps the stored list. open reads and parses the file into
 * a store; upsert and remove change m_items and then save all of it. snippet_json serves both the
 * file and list_json, so its keys must stay those that read_snippet requires.
 */
#include "snippets/snippets.hpp"

#include "store/atomic_file.hpp"
#include "text/unicode.hpp"
#include "json/read.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qarn {
namespace fs = std::filesystem;

Result<Snippet> read_snippet(const json::Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "struct Snippet"));
    Snippet s;
    for (const auto& m : v.members()) {
        if (m.key == "id")
            s.id = TRY(json::read_uuid(m.value));
        else if (m.key == "name")
            s.name = TRY(json::read_string(m.value));
        else if (m.key == "command")
            s.command = TRY(json::read_string(m.value));
        else if (m.key == "enter")
            s.enter = TRY(json::read_bool(m.value));
    }
    // Presence is checked after the loop, so a value of the wrong type is reported ahead of a
    // missing key, and of several missing keys the first in this list is named.
    for (const char* key : {"id", "name", "command", "enter"})
        if (!obj.get(key)) return obj.missing(key);
    return s;
}

json::Json snippet_json(const Snippet& s) {
    json::Json j = json::Json::object();
    j["id"] = s.id.str();
    j["name"] = s.name;
    j["command"] = s.command;
    j["enter"] = s.enter;
    return j;
}

json::Json snippets_json(const std::vector<Snippet>& list) {
    json::Json j = json::Json::array();
    for (const auto& s : list)
        j.push_back(snippet_json(s));
    return j;
}

namespace {

// One bad item fails the whole parse, so open yields no store that could save a shortened list
// over the file.
Result<std::vector<Snippet>> parse_snippets(std::string_view text) {
    auto v = TRY(json::parse(text, json::Positions::On));
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    std::vector<Snippet> out;
    for (const auto& item : v.items())
        out.push_back(TRY(read_snippet(item)));
    return out;
}

} // namespace

Result<SnippetStore> SnippetStore::open(fs::path path) {
    auto bytes = TRY(read_file_if_exists(path));
    if (!bytes) return SnippetStore(std::move(path));
    auto items =
        parse_snippets(*bytes).code_with("file.parse", [&](UserError e) { return std::move(e).with("path", path); });
    if (!items.ok()) return std::move(items).take_error();
    return SnippetStore(std::move(path), std::move(items).take());
}

std::string SnippetStore::list_json() const { return json::dump_compact(snippets_json(m_items)); }

Result<void> SnippetStore::upsert(Snippet snippet) {
    // Trimming comes first, so a name of blanks counts as empty. Both refusals come before m_items
    // is touched and leave list and file as they were.
    snippet.name = text::trim_copy(snippet.name);
    if (snippet.name.empty()) return UserError("snippet.nameEmpty");
    if (text::trim(snippet.command).empty()) return UserError("snippet.commandEmpty");
    auto it = std::find_if(m_items.begin(), m_items.end(), [&](const Snippet& s) { return s.id == snippet.id; });
    if (it != m_items.end())
        *it = std::move(snippet);
    else
        m_items.push_back(std::move(snippet));
    return save();
}

Result<void> SnippetStore::remove(const Uuid& id) {
    // The parse does not refuse a repeated id, so a loaded list may hold one twice; upsert then
    // changes the first alone, while this drops both.
    std::erase_if(m_items, [&](const Snippet& s) { return s.id == id; });
    return save();
}

Result<void> SnippetStore::save() const { return write_atomic(m_path, json::dump_pretty(snippets_json(m_items))); }

} // namespace qarn
