// The line that runs is the line that was checked: what the read-only check
// rebuilds from its own reading of a line, that the rebuilt line reads the
// same again, that bash, dash, ksh, mksh, zsh and bash in a GB18030 locale
// all run the same programs with the same arguments from it, and the lines
// where shells or locales disagree, builtins that re-read their arguments
// as code, and parameter expansions.
#include "agent/risk.hpp"
#include "readonly_table.hpp"
#include "agent/shell_words.hpp"
#include "sshd/sshd.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace qarn::agent;

namespace {

struct Rebuilt {
    const char* line;
    const char* rebuilt; // nullptr: not read-only
};

// Words of letters, digits and "_./:=@%+,-" stand bare; every other
// literal character goes in single quotes.
const Rebuilt kRebuilt[] = {
    {"ls -la ~", "ls -la ~"},
    {"ls -la ~/x ~root", "ls -la ~/x ~root"},
    {"du -sh /var/*", "du -sh /var/*"},
    {"ls [a-c]?.t* x[!b]", "ls [a-c]?.t* x[!b]"},
    {"echo $PATH", "echo \"${PATH}\""},
    {"ls ${HOME}/x \"$HOME\"y", "ls \"${HOME}\"/x \"${HOME}\"y"},
    {"ls &>/dev/null", "ls >/dev/null 2>&1"},
    {"ls &>>/dev/null", "ls >>/dev/null 2>&1"},
    {"ls -la 2>&1 >/dev/null | head", "ls -la 2>&1 >/dev/null | head"},
    {"2>/dev/null ls", "ls 2>/dev/null"},
    {"cat < /etc/hosts", "cat </etc/hosts"},
    {"grep -E 'a|b' f", "grep -E 'a|b' f"},
    {"echo \"it's\" a\\ b", "echo 'it'\\''s' 'a b'"},
    {"echo a~b =x '*'", "echo 'a~b' =x '*'"},
    {"df -h /", "df -h /"},
    {"date '+%F %T' +%s", "date '+%F %T' +%s"},
    {"echo \"a:b@c,d\" 'x'\"y\" '~' 'a#b' '!x'", "echo a:b@c,d xy '~' 'a#b' '!x'"},
    {"ls 'a b'*.txt ~/'c d'", "ls 'a b'*.txt ~/'c d'"},
    {"ls\ndf; uptime &&\nw || id;", "ls ; df ; uptime && w || id"},
    {"ls # a comment; rm -rf /", "ls"},
    {"find /var/log -name *.log -mtime -1", "find /var/log -name '*.log' -mtime -1"},
    {"/usr/bin/ls", "/usr/bin/ls"},
    {"echo ''", "echo ''"},
    {"echo \xe2\x82\xac", "echo '\xe2\x82\xac'"},
    {"rm x", nullptr},
    {"ls &>/dev/null touch M", nullptr},
};

TEST(ReadOnlyRebuild, TheLineSentIsTheCheckedReading) {
    for (const auto& [line, rebuilt] : kRebuilt) {
        auto got = read_only_line(line);
        if (!rebuilt) {
            EXPECT_FALSE(got) << line;
            continue;
        }
        ASSERT_TRUE(got) << line;
        EXPECT_EQ(*got, rebuilt) << line;
        // Read again, the rebuilt line is the same commands and rebuilds to itself.
        EXPECT_EQ(read_only_line(*got), *got) << line;
    }
}

// Bare, a program word would read as an assignment or a reserved word:
// those stay quoted.
TEST(ReadOnlyRebuild, AProgramWordThatWouldReadOtherwiseStaysQuoted) {
    const std::pair<const char*, const char*> rows[] = {
        {"'LANG=C' ls", "'LANG=C' ls"},   {"'if' x", "'if' x"}, {"\"time\" ls", "'time' ls"},
        {"ls LANG=C if", "ls LANG=C if"}, {"'ls' 'a'", "ls a"}, {"x=1", "'x=1'"},
    };
    for (const auto& [line, spelled] : rows) {
        auto commands = parse_simple_commands(line);
        ASSERT_TRUE(commands) << line;
        EXPECT_EQ(spell_line(*commands, [](const SimpleCommand& c, std::size_t i) { return c.words[i].spelled; }),
                  spelled)
            << line;
    }
}

using qarn::agent::readonly_rows::expect_table;
using qarn::agent::readonly_rows::Line;

TEST(ReadOnlyRebuild, WhereShellsOrLocalesDisagreeTheLineWaits) {
    expect_table({
        // dash reads "ls &" and then ">/dev/null touch M".
        {"ls &>/dev/null touch M", false},
        {"ls &>>/dev/null touch M", false},
        {"ls -la &>/dev/null", true},
        {"ls &>/dev/null 2>&1", true},
        {"ls &>/dev/null | wc -l", true},
        // In GB18030, GBK, Big5 and Shift_JIS "\xac\\" is one character, so ";" separates.
        {"echo \xe2\x82\xac\\;touch M", false},
        {"echo \"\xe2\x82\xac\\\";touch M;\"", false},
        {"echo \\\x81|touch M", false},
        {"echo \xe2\x82\xac|grep x", false},
        {"echo \xe2\x82\xac`id`", false},
        {"echo \xe2\x82\xac", true},
        {"echo '\xe2\x82\xac\\;x'", true},
        {"grep \xc3\xa9t\xc3\xa9 f", true},
        {"echo \xe2\x82\xac \\;", true},
        // GB18030 begins a four-byte character with such a byte and a digit.
        {"tail -n 1\xbe" "0 /var/log/syslog", false},
        {"echo '\xbe" "0'", false},
        {"echo x\xbe" "0", false},
    });
}

TEST(ReadOnlyRebuild, BuiltinsWhoseArgumentsAreCode) {
    expect_table({
        // bash and mksh evaluate the subscript of -v's name as arithmetic.
        {"test -v 'x[$(touch M)]'", false},
        {"[ -v 'x[$(touch M)]' ]", false},
        {"test -v HOME", false},
        {"test -R x", false},
        // ksh93, mksh and zsh evaluate numeric operands as arithmetic.
        {"test 'x[$(touch M)]' -eq 1", false},
        {"[ 1 -lt 'a[`touch M`]' ]", false},
        {"test x -eq 1", false},
        {"test 1 -eq 1", true},
        {"[ -2 -le +3 ]", true},
        {"test -f /etc/hosts", true},
        {"[ -d /var ] && ls /var", true},
        {"[ a = b ]", true},
        {"test -n '$x'", false},
        // ksh93 and zsh read printf's numeric arguments as arithmetic.
        {"printf %d 'x[$(touch M)]'", false},
        {"printf %d '$x'", false},
        {"printf -v PATH x", false},
        {"printf -- -v%s x", false},
        {"printf '[%s]\\n' a b", true},
        {"printf '%s\\n' hello", true},
        {"printf %d 42", true},
    });
}

TEST(ReadOnlyRebuild, ParameterExpansionsAsOperandsOnly) {
    expect_table({
        {"echo $PATH", true},
        {"ls $HOME", true},
        {"ls -la \"${HOME}/.ssh\"", true},
        {"cat $HOME/.bashrc | grep alias", true},
        {"grep -r $USER /etc/passwd", true},
        {"echo x$HOME", true},
        // Never as the program word, a redirection's target or a program's option.
        {"$HOME", false},
        {"${SHELL} -c id", false},
        {"/usr/bin/$X", false},
        {"cat <$F", false},
        {"ls >$F", false},
        {"sort $F", false},
        {"ping $H", false},
        {"curl $URL", false},
        {"find $D -name x", false},
        {"find . -name $X", false},
        {"sed -n $S f", false},
        {"test -n \"$X\"", false},
        {"printf '%s\\n' $X", false},
        // Nothing but $NAME and ${NAME}.
        {"echo $(id)", false},
        {"echo $((1+1))", false},
        {"echo ${!x}", false},
        {"echo ${x[1]}", false},
        {"echo $x[1]", false},
        {"echo ${x:-y}", false},
        {"echo ${#x}", false},
        {"echo ${x", false},
        {"echo $1 $@ $# $? $$ $! $-", false},
        {"echo $", false},
        {"echo $'x'", false},
        {"echo \"$(id)\"", false},
        // Globs as find's pattern, sent quoted.
        {"find /var/log -name *.log -mtime -1", true},
        {"find . -iname *.conf -o -path */x/*", true},
        {"find . -name *.log -delete", false},
        {"find . *.log", false},
    });
}

TEST(ReadOnlyRebuild, WhatUsersExpectStillRunsAtOnce) {
    for (const char* line :
         {"df -h", "free -m", "ps aux | grep x", "journalctl -u nginx --since today", "systemctl status nginx",
          "tail -n 100 /var/log/syslog", "docker ps", "kubectl get pods -A", "ip a", "ss -tlnp", "uptime",
          "cat /etc/os-release", "ls -la ~", "du -sh /var/*", "grep -r foo /etc",
          "find /var/log -name '*.log' -mtime -1", "echo $PATH", "ls $HOME", "find /var/log -name *.log"}) {
        auto rebuilt = read_only_line(line);
        ASSERT_TRUE(rebuilt) << line;
        EXPECT_EQ(read_only_line(*rebuilt), *rebuilt) << line;
    }
}

// Each shell runs the rebuilt lines with PATH holding only stand-ins that
// print their name and arguments; every shell must print the same.
class RebuiltAcrossShells : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("qarn-rebuild-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "home" / "x");
        std::filesystem::create_directories(dir / "cwd");
        {
            std::ofstream stub(dir / "bin" / "stub");
            stub << "#!/bin/sh\nprintf '<%s>' \"${0##*/}\"\nfor a; do printf '[%s]' \"$a\"; done\necho\n";
        }
        std::filesystem::permissions(dir / "bin" / "stub", std::filesystem::perms::owner_all);
        for (const char* p : {"ls", "du", "grep", "cat", "find", "head", "wc", "uptime"})
            std::filesystem::create_symlink("stub", dir / "bin" / p);
        for (const char* f : {"a1.txt", "b2.tab", "c.log", "xa"})
            std::ofstream(dir / "cwd" / f) << "x\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string run(const std::string& shell, const std::string& line, const std::string& locale = "C") {
        std::string cmd = "cd " + spell_literal((dir / "cwd").string()) + " && env -i PATH=" +
                          spell_literal((dir / "bin").string()) + " HOME=" +
                          spell_literal((dir / "home" / "x").string()) + " GREETING='a  b*' LC_ALL=" + locale +
                          " LOCPATH=" + spell_literal(dir.string()) + " " + shell +
                          " -c " + spell_literal(line) + " 2>&1";
        return qarn::test::command_output(cmd);
    }

    std::filesystem::path dir;
};

TEST_F(RebuiltAcrossShells, EveryShellAndLocaleRunsTheSameCommands) {
    // Built into the test's folder, which LOCPATH names.
    const std::string gb = "zh_CN.GB18030";
    bool have_gb = qarn::test::run_command("localedef -f GB18030 -i zh_CN " + spell_literal((dir / gb).string()) +
                                           " >/dev/null 2>&1") == 0;
    // There the original of a refused line runs what follows "\;".
    if (have_gb) {
        EXPECT_EQ(run("/bin/bash", "echo \xe2\x82\xac\\;echo ran", gb), "\xe2\x82\xac\\\nran\n");
        EXPECT_FALSE(is_read_only_command("echo \xe2\x82\xac\\;echo ran"));
    }
    const char* lines[] = {
        "ls -la ~ ~/x",
        "du -sh ./*.t* [ab]?.t*",
        "grep -E 'a|b' \"$HOME\" $GREETING",
        "cat < /dev/null && ls &>/dev/null || uptime; head -n1 xa 2>&1 | wc -l",
        "find . -name *.log -type f",
        "ls \xe2\x82\xac '\xe2\x82\xac\\x' x\xa3",
        "ls a=~ \"it's\" a\\ b ~root/x",
    };
    for (const char* line : lines) {
        auto rebuilt = read_only_line(line);
        ASSERT_TRUE(rebuilt) << line;
        std::string expected = run("/bin/bash", *rebuilt);
        EXPECT_NE(expected.find('<'), std::string::npos) << line << "\n" << expected;
        for (const char* shell : {"/bin/dash", "/bin/ksh", "/bin/mksh", "/bin/zsh"})
            EXPECT_EQ(run(shell, *rebuilt), expected) << shell << ": " << line;
        if (have_gb) {
            EXPECT_EQ(run("/bin/bash", *rebuilt, gb), expected) << "GB18030: " << line;
        }
    }
    EXPECT_TRUE(have_gb) << "localedef could not build zh_CN.GB18030";
}

} // namespace
