/*
 * Pins the JSON that to_err makes of an AnyError: one part per link of the cause chain, outermost
 * first, with a cause that repeats its parent's text folded away. Also checks that a Guarded value
 * can be locked again after its holder left by an exception.
 */
#include "lib/cmd_error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace qarn;
using namespace qarn::app;

namespace {

struct ErrCase {
    const char* name;
    AnyError error;
    const char* json;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in its output
// instead of the bytes of the struct.
void PrintTo(const ErrCase& c, std::ostream* os) { *os << c.name; }

class ToErrTest : public ::testing::TestWithParam<ErrCase> {};

TEST_P(ToErrTest, GivesPartsJson) { EXPECT_EQ(to_err(GetParam().error).to_json(), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Errors, ToErrTest,
    ::testing::Values(
        ErrCase{"CodedWithoutParams", UserError("conn.notFound"), R"({"parts":[{"code":"conn.notFound","params":{}}]})"},
        ErrCase{"CodedWithCause",
                UserError("file.write").with("path", "/x").caused_by(AnyError::text("No space left on device")),
                R"({"parts":[{"code":"file.write","params":{"path":"/x"}},{"text":"No space left on device"}]})"},
        ErrCase{"LibraryErrorWithTwoCauses",
                AnyError::text("a", AnyError::text("b", AnyError::text("c"))),
                R"({"parts":[{"text":"a"},{"text":"b"},{"text":"c"}]})"},
        ErrCase{"CauseWithSameTextIsOnePart", AnyError::text("same", AnyError::text("same")),
                R"({"parts":[{"text":"same"}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LockTest, NextHolderProceedsAfterAHolderFailed) {
    Guarded<std::vector<int>> data;
    try {
        // Unwinding destroys g and so frees the lock before the handler is entered. The push made
        // before the throw stays, hence one element of 7 below.
        auto g = lock(data);
        g->push_back(7);
        throw std::runtime_error("failed while holding");
    } catch (const std::runtime_error&) {
    }
    auto g = lock(data);
    ASSERT_EQ(g->size(), 1u);
    EXPECT_EQ((*g)[0], 7);
}

} // namespace
