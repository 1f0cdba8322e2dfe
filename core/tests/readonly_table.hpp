// A table of command lines and whether the read-only check takes each, for
// the read-only check's tests.
#pragma once

#include "agent/risk.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qarn::agent::readonly_rows {

struct Line {
    const char* line;
    bool read_only;
};

inline void expect_table(const std::vector<Line>& table) {
    for (const auto& [line, read_only] : table) EXPECT_EQ(is_read_only_command(line), read_only) << line;
}

} // namespace qarn::agent::readonly_rows
