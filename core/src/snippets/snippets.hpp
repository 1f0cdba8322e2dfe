// Saved command snippets and their file "snippets.json". The list in memory
// is the truth: a change is made first and then saved whole; when the save
// fails the change stays and reaches the file with the next good save.
// No lock of its own (the owner holds one); blocks on file I/O.
#pragma once

#include "error/result.hpp"
#include "text/uuid.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace qarn {

struct Snippet {
    Uuid id;
    std::string name;    // stored trimmed
    std::string command; // stored exactly as received
    bool enter = false;  // send a carriage return after the command
    bool operator==(const Snippet&) const = default;
};

// All four keys required; unknown keys skipped.
Result<Snippet> read_snippet(const json::Value& v);
// {"id","name","command","enter"} in this order.
json::Json snippet_json(const Snippet& s);
json::Json snippets_json(const std::vector<Snippet>& list);

class SnippetStore {
  public:
    explicit SnippetStore(std::filesystem::path path, std::vector<Snippet> items = {})
        : m_path(std::move(path)), m_items(std::move(items)) {}

    // A missing file is an empty list (the file is not created); otherwise
    // "file.read" {path} or "file.parse" {path} with the cause.
    static Result<SnippetStore> open(std::filesystem::path path);

    const std::filesystem::path& path() const { return m_path; }
    const std::vector<Snippet>& items() const { return m_items; }
    // The whole list as the commands answer it: a compact JSON array.
    std::string list_json() const;

    // Trims the name ("snippet.nameEmpty" when nothing is left), refuses a
    // command that is only white space ("snippet.commandEmpty"; stored
    // untrimmed otherwise), replaces the first snippet with the id in place
    // or appends, then saves.
    Result<void> upsert(Snippet snippet);
    // Removes every snippet with the id, then saves (also when none matched).
    Result<void> remove(const Uuid& id);
    // Writes the list pretty-printed: "file.write" {path}, folder failures as text.
    Result<void> save() const;

  private:
    std::filesystem::path m_path;
    std::vector<Snippet> m_items;
};

} // namespace qarn
