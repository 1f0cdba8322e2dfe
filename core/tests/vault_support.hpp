// Shared helpers of the vault test files.
#pragma once

#include "test_support.hpp"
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

using qarn::test::slurp;
using qarn::test::spit;
using qarn::test::TempDir;

// The message key of the outermost link, or "" for a text link.
inline std::string code_of(const AnyError& e) { return e.user() != nullptr ? e.user()->code() : ""; }

template <class T> std::string code_of(const Result<T>& r) { return r.ok() ? "ok" : code_of(r.error()); }

} // namespace qarn::vault::test
