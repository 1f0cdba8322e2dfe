/*
 * Checks how errors are built, chained and shown. A UserError holds a code with named parameters,
 * and caused_by puts another error beneath it. The describe function flattens such a chain into
 * Parts, coded or plain text, which the tests compare mostly as JSON. Result carries either a
 * value or an error, and code_with lays a coded error over a failure while keeping the first one
 * as its cause.
 */
#include "error/result.hpp"

#include <gtest/gtest.h>

using namespace qarn;

namespace {

Result<int> fails_io() { return AnyError::from_errno(ENOENT); }

// TRY takes the 21 out of its Result, so success gives 42. The failing branch returns earlier with
// a bare UserError, which converts to the error side of Result.
Result<int> twice(bool fail) {
    if (fail) return UserError("conn.notFound");
    int v = TRY(Result<int>(21));
    return v * 2;
}

} // namespace

TEST(UserErrorTest, TextFormAndJsonListParametersInNameOrder) {
    // Added as port, host, got, the parameters come out as got, host, port. Numbers are kept as
    // text, hence "22" in quotes in the JSON.
    UserError e = UserError("ssh.hostKeyChanged").with("port", std::uint16_t{22}).with("host", "h").with("got", "SHA256:x");
    EXPECT_EQ(e.text(), "ssh.hostKeyChanged got=SHA256:x host=h port=22");
    EXPECT_EQ(Part::coded(e).to_json(),
              R"({"code":"ssh.hostKeyChanged","params":{"got":"SHA256:x","host":"h","port":"22"}})");
    EXPECT_EQ(Part::coded(UserError("store.cycle")).to_json(), R"({"code":"store.cycle","params":{}})");
    EXPECT_EQ(UserError("file.read").with("path", "/tmp/a b").text(), "file.read path=/tmp/a b");
    EXPECT_EQ(UserError("conn.jumpTooDeep").with("max", 5).text(), "conn.jumpTooDeep max=5");
    // Setting a name a second time replaces its value instead of adding another entry.
    EXPECT_EQ(UserError("file.read").with("path", "a").with("path", "b").text(), "file.read path=b");
    EXPECT_EQ(Part::plain("x\"y").to_json(), R"({"text":"x\"y"})");
}

TEST(UserErrorTest, PathParameterReplacesInvalidUtf8) {
    // The byte FF cannot occur in UTF-8, so it becomes U+FFFD, which is EF BF BD when encoded.
    std::filesystem::path p(std::string("/tmp/a\xff"));
    EXPECT_EQ(UserError("file.read").with("path", p).params().at("path"), "/tmp/a\xEF\xBF\xBD");
}

TEST(DescribeTest, ChainsFlattenOutermostFirstDroppingAdjacentRepeats) {
    // The wording for an errno belongs to the system, so the expected row takes it from display()
    // instead of spelling it out.
    auto io = AnyError::from_errno(ENOENT);
    struct Row {
        const char* name;
        AnyError error;
        std::vector<std::string> expected;
    };
    std::vector<Row> rows = {
        {"bare library error", AnyError::text("boom"), {R"({"text":"boom"})"}},
        {"code on io error",
         UserError("file.read").caused_by(io),
         {R"({"code":"file.read","params":{}})", Part::plain(io.display()).to_json()}},
        {"nested user errors",
         UserError("ssh.hopJump").with("hop", "u@h:22").caused_by(
             UserError("net.connect").caused_by(AnyError::text("refused"))),
         {R"({"code":"ssh.hopJump","params":{"hop":"u@h:22"}})", R"({"code":"net.connect","params":{}})",
          R"({"text":"refused"})"}},
        {"A,B,B gives A,B",
         UserError("a.x").caused_by(AnyError::text("b", AnyError::text("b"))),
         {R"({"code":"a.x","params":{}})", R"({"text":"b"})"}},
        {"A,B,A kept",
         AnyError::text("a", AnyError::text("b", AnyError::text("a"))),
         {R"({"text":"a"})", R"({"text":"b"})", R"({"text":"a"})"}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> got;
        for (const auto& p : describe(row.error)) got.push_back(p.to_json());
        EXPECT_EQ(got, row.expected) << row.name;
    }
}

TEST(ResultTest, TryPropagatesAndCodeWraps) {
    EXPECT_EQ(twice(false).value(), 42);
    EXPECT_TRUE(twice(true).error().has_code("conn.notFound"));
    // The callback gets the new "file.read" error and may add parameters before it is laid over
    // the I/O error, which stays beneath as the second part.
    auto wrapped = fails_io().code_with("file.read", [](UserError e) { return std::move(e).with("path", "/x"); });
    ASSERT_FALSE(wrapped.ok());
    auto parts = describe(wrapped.error());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].code, "file.read");
    EXPECT_EQ(parts[0].params.at("path"), "/x");
    EXPECT_EQ(parts[1].kind, Part::Kind::Text);
    // On success there is nothing to wrap, so the value passes through.
    EXPECT_EQ(Result<int>(7).code("x.y").value(), 7);
}
