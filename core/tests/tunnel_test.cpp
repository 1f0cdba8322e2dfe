/*
 * Checks tunnel rules as plain data, with no sockets or sessions. One table passes lists of rules
 * to the validator and compares the first refusal, with its parameter, to a fixed text. The other
 * takes JSON through the parser and the reader, and then either writes the rule back in compact
 * form or shows the error, so both outcomes are compared as one string.
 */
#include "tunnel/tunnel.hpp"
#include "json/value.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qarn;
using qarn::test::outcome;

namespace {
// The defaults make an incomplete rule on purpose: a blank host and port 0, which validation
// accepts for a dynamic rule but refuses for the other kinds.
Tunnel rule(TunnelKind kind, std::uint16_t listen, std::string host = "", std::uint16_t dest = 0) {
    return Tunnel{kind, listen, std::move(host), dest};
}
constexpr auto L = TunnelKind::Local;
constexpr auto R = TunnelKind::Remote;
constexpr auto D = TunnelKind::Dynamic;
} // namespace

// Local and dynamic rules both listen on this machine, so they clash on port 7000, while a remote
// rule listens at the server and may share the number. Blank means whitespace in the Unicode
// sense, as U+3000 counts too. In the last row the bad destination of rule 5000 is reported
// although the two rules after it are duplicates.
TEST(TunnelTest, ValidateReportsTheFirstFailingRuleInOrder) {
    struct Row {
        const char* name;
        std::vector<Tunnel> list;
        std::string result;
    } rows[] = {
        {"empty list", {}, "<ok>"},
        {"dynamic without destination", {rule(D, 1080)}, "<ok>"},
        {"dynamic with destination", {rule(D, 1080, "h", 22)}, "<ok>"},
        {"listen port 0 before blank destination", {rule(L, 0)}, "tunnel.badPort port=0"},
        {"blank destination names the listen port", {rule(L, 8080, " \t\u3000", 80)}, "tunnel.badDest port=8080"},
        {"destination port 0", {rule(R, 9000, "db", 0)}, "tunnel.badPort port=0"},
        {"spaces around a host pass", {rule(L, 8080, "  web  ", 80)}, "<ok>"},
        {"local then dynamic on one port", {rule(L, 7000, "a", 1), rule(D, 7000)}, "tunnel.duplicate port=7000"},
        {"local and remote on one port", {rule(L, 7000, "a", 1), rule(R, 7000, "b", 2)}, "<ok>"},
        {"two remote on one port", {rule(R, 7000, "a", 1), rule(R, 7000, "b", 2)}, "tunnel.duplicate port=7000"},
        {"first failing rule wins",
         {rule(L, 5000, "", 1), rule(L, 6000, "a", 1), rule(L, 6000, "a", 1)},
         "tunnel.badDest port=5000"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(outcome(tunnel::validate(r.list)), r.result) << r.name;
}

// A missing destination is filled with "" and 0 and left to validation, while kind and listenPort
// are required. The writer has its own member order, so the row with shuffled keys comes back as
// kind, listenPort, destHost, destPort.
TEST(TunnelTest, ReaderDefaultsAndRefusals) {
    struct Row {
        const char* name;
        std::string text;
        std::string result; // compact JSON written back, or the error
    } rows[] = {
        {"kind and port only", R"({"kind":"dynamic","listenPort":1080})",
         R"({"kind":"dynamic","listenPort":1080,"destHost":"","destPort":0})"},
        {"unknown keys skipped", R"({"x":[1],"destPort":22,"destHost":"h","listenPort":1,"kind":"remote"})",
         R"({"kind":"remote","listenPort":1,"destHost":"h","destPort":22})"},
        {"no listen port", R"({"kind":"local"})", "missing field `listenPort`"},
        {"no kind", R"({"listenPort":1})", "missing field `kind`"},
        {"capital kind", R"({"kind":"Local","listenPort":1})",
         "unknown variant `Local`, expected one of `local`, `remote`, `dynamic`"},
        {"port out of range", R"({"kind":"local","listenPort":65536})", "invalid value: integer `65536`, expected u16"},
        {"repeated key", R"({"kind":"local","kind":"local","listenPort":1})", "duplicate field `kind`"},
    };
    for (const auto& r : rows) {
        auto v = json::parse(r.text);
        // A parse error is carried over as the reader's result, so text that does not parse is
        // never dereferenced and both sorts of error end in the same comparison.
        auto t = v.ok() ? read_tunnel(*v) : Result<Tunnel>(v.error());
        std::string got = t.ok() ? json::dump_compact(tunnel_json(*t)) : t.error().display();
        EXPECT_EQ(got, r.result) << r.name;
    }
}
