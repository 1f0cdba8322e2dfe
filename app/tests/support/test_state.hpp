// Application state for tests: stores on files in a given folder (nothing
// is written until a change), a vault without a desktop key store and with
// the cheapest key derivation.
#pragma once

#include "lib/app_state.hpp"

#include <filesystem>
#include <memory>

namespace qarn::testing {

inline vault::VaultManager test_vault(const std::filesystem::path& data_dir) {
    return vault::VaultManager::with_kdf(data_dir / "vault.bin", std::string("no desktop key store in tests"),
                                         vault::KdfParams{8, 1, 1});
}

inline std::shared_ptr<app::AppState> test_app_state(const std::filesystem::path& data_dir) {
    return std::make_shared<app::AppState>(Store(data_dir / "connections.json"),
                                           KnownHosts(data_dir / "known_hosts.json"),
                                           KnownHosts(data_dir / "rdp_trust.json"), test_vault(data_dir));
}

} // namespace qarn::testing
