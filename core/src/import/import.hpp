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
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

class Store;

enum class ImportSource { Mobaxterm, Putty };
enum class Note { PasswordNotImported, PpkKey };
enum class SkipReason { UnsupportedType, NoHost };

// A folder path in the source, outermost first. Copies share one list of
// pieces: all sessions of a MobaXterm section have the same path, and a copy
// per item made a preview grow with items times pieces.
class FolderPath {
  public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;

    FolderPath() = default;
    FolderPath(std::vector<std::string> pieces) // NOLINT(google-explicit-constructor): paths are written as lists
        : m_pieces(pieces.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(pieces))) {}
    FolderPath(std::initializer_list<std::string> pieces) : FolderPath(std::vector<std::string>(pieces)) {}

    const std::vector<std::string>& pieces() const;
    const_iterator begin() const { return pieces().begin(); }
    const_iterator end() const { return pieces().end(); }
    std::size_t size() const { return pieces().size(); }
    bool empty() const { return pieces().empty(); }

    bool operator==(const FolderPath& o) const { return m_pieces == o.m_pieces || pieces() == o.pieces(); }
    bool operator==(const std::vector<std::string>& o) const { return pieces() == o; }

  private:
    std::shared_ptr<const std::vector<std::string>> m_pieces; // null: the root
};

struct ImportItem {
    FolderPath folder; // path in the source, outermost first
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
    FolderPath folder;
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
// dump_compact(import_item_json(item)).size() and the same for skipped_json,
// counted without building the JSON: a reader can keep to a size ceiling as
// it adds entries.
std::size_t import_item_json_size(const ImportItem& item);
std::size_t skipped_json_size(const Skipped& s);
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
