#include "import/import.hpp"
#include "import/mobaxterm.hpp"
#include "store/store.hpp"
#include "text/unicode.hpp"

namespace qarn {

Result<ImportPreview> read_import_preview(ImportSource source, const std::optional<std::filesystem::path>& path) {
    if (source == ImportSource::Putty) return putty::read_registry().take_error();
    if (!path) return UserError("import.noFile");
    return mobaxterm::read_file(*path);
}

Result<void> apply_import(Store& store, const std::vector<ImportItem>& items, std::string_view root_name) {
    // Every id in the new tree is fresh, so the merge only appends.
    return store.merge(build_tree(items, text::trim(root_name)));
}

} // namespace qarn
