// The connection tree as a backup carries it: the boundary between the
// vault and the connection model.
#pragma once

#include "error/result.hpp"
#include "json/value.hpp"

#include <string>

namespace qarn::vault {

// The tree object ("folders", "connections") in its compact JSON text.
struct BackupTree {
    std::string json = R"({"folders":[],"connections":[]})";
    bool operator==(const BackupTree&) const = default;
};

// The compact JSON text of the tree.
std::string write_backup_tree(const BackupTree& tree);
// Reads the "tree" member of a backup. Plain text error when it is no tree.
Result<BackupTree> read_backup_tree(const json::Value& v);

} // namespace qarn::vault
