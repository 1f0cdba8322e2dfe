// Shared helpers of the vault test files.
#pragma once

#include "vault/kdf.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qarn::vault::test {

// Cheap costs for most tests; one test runs the start-up costs.
inline constexpr KdfParams kCheap{8, 1, 1};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qarn-vault-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void spit(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The message key of the outermost link, or "" for a text link.
inline std::string code_of(const AnyError& e) { return e.user() != nullptr ? e.user()->code() : ""; }

template <class T> std::string code_of(const Result<T>& r) { return r.ok() ? "ok" : code_of(r.error()); }

} // namespace qarn::vault::test
