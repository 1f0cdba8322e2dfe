// Import of sessions from other terminal programs: the preview records with
// their JSON, the duplicate rule and the building of the tree that the apply
// step merges into the store. Plain values; no locks of its own.
#pragma once

#include "error/result.hpp"
#include "model/model.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

class Store;

enum class ImportSource { Mobaxterm, Putty };
enum class Note { PasswordNotImported, PpkKey };
enum class SkipReason { UnsupportedType, NoHost };

struct ImportItem {
    std::vector<std::string> folder; // path in the source, outermost first
    std::string name;
    Protocol protocol = Protocol::Ssh;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> key_path;
    std::vector<Note> notes;
    bool duplicate = false;
    bool operator==(const ImportItem&) const = default;
};

struct Skipped {
    std::vector<std::string> folder;
    std::string name;
    std::string kind; // the session type's name, e.g. "SFTP"
    SkipReason reason = SkipReason::UnsupportedType;
    bool operator==(const Skipped&) const = default;
};

struct ImportPreview {
    std::vector<ImportItem> items; // source order
    std::vector<Skipped> skipped;  // source order

    // Sets each item's `duplicate`: a saved connection has the same RDP-or-not,
    // trimmed lower-cased host, port and exact user name.
    void mark_duplicates(const Tree& saved);
};

// The sources usable here: Mobaxterm only.
std::vector<ImportSource> available_import_sources();
Result<ImportSource> read_import_source(const json::Value& v);
json::Json import_sources_json(const std::vector<ImportSource>& sources);

// Every key but "keyPath" required; unknown keys ignored.
Result<ImportItem> read_import_item(const json::Value& v);
Result<std::vector<ImportItem>> read_import_items(const json::Value& v);
json::Json import_item_json(const ImportItem& item);
json::Json skipped_json(const Skipped& s);
json::Json import_preview_json(const ImportPreview& p);

// A new tree: a root folder named `root_name`, a folder per distinct path
// below it (created in item order), and one connection per item, all with
// fresh random ids. Never fails.
Tree build_tree(const std::vector<ImportItem>& items, std::string_view root_name);

// Reads the preview of a source, without duplicates marked (the caller marks
// them under the store lock): Putty fails with "import.putty.unsupported",
// Mobaxterm without a path with "import.noFile", else the reader's failures.
// Blocks on the file read.
Result<ImportPreview> read_import_preview(ImportSource source, const std::optional<std::filesystem::path>& path);

// Trims the root name, builds the tree and merges it into the store (the
// caller holds the store lock). Fails only when the store's save fails.
Result<void> apply_import(Store& store, const std::vector<ImportItem>& items, std::string_view root_name);

namespace putty {
// Always "import.putty.unsupported": there is no PuTTY registry here.
Result<std::vector<ImportItem>> read_registry();
} // namespace putty

} // namespace qarn
