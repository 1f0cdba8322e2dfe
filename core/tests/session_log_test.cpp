/*
 * Checks how a session's raw output becomes a dated log file on disk. A session name is turned
 * into a file stem and then a path; LogSet writes the header on start, strips terminal codes from
 * appended text and holds it in memory under the session's key. Pending text reaches the file on a
 * new start, a close, a flush, a change of day or at the size threshold. The tests pass the day
 * and header time in by hand, so results do not depend on the clock. Failed and partial writes are
 * provoked with real obstacles in a temporary folder.
 */
#include "session_log/session_log.hpp"

#include "test_support.hpp"
#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>

using namespace qarn;
using qarn::test::slurp;
using qarn::test::spit;
using qarn::test::TempDir;
using namespace qarn::session_log;
namespace fs = std::filesystem;

namespace {



// Feeds the chunks through one stripper, so an escape sequence begun in one chunk can end in the
// next.
std::string clean(std::initializer_list<std::string_view> chunks) {
    AnsiStripper s;
    std::string out;
    for (auto c : chunks) s.push(c, out);
    return out;
}

constexpr LocalDate kDay{2024, 3, 5};
constexpr LocalDate kNextDay{2024, 3, 6};

} // namespace

// Characters unfit for file names, the tab included, become underscores, and spaces and dots at
// the ends are trimmed; a name with nothing left becomes "session". Windows device names get a
// leading underscore in either case, while "COM10" and "con1" are no device names and stay.
TEST(SessionLogTest, FileStems) {
    struct Row {
        std::string name, stem;
    } rows[] = {
        {"web/01: prod", "web_01_ prod"}, {"  ..  ", "session"}, {"..hidden..", "hidden"}, {"aux", "_aux"},
        {"LPT1", "_LPT1"},                {"COM10", "COM10"},    {"con1", "con1"},         {"Ñandú 2", "Ñandú 2"},
        {"a\tb", "a_b"},                  {"中文-x_y", "中文-x_y"},
    };
    for (const auto& r : rows) EXPECT_EQ(file_stem(r.name), r.stem) << r.name;
    EXPECT_EQ(log_path("/logs", "db", kDay), fs::path("/logs/db-2024-03-05.log"));
}

// Counts units, not bytes: 80 times a three-byte character gives 240 bytes.
std::string repeated(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// Names at and around the longest file name: each is logged (the file is
// made and written), its file name fits in 255 bytes and is whole UTF-8,
// and it is kept whole exactly when it fits.
TEST(SessionLogTest, LongNamesAreLoggedUnderAFileNameThatFits) {
    struct Row {
        const char* what;
        std::string name;
        bool whole;
    } rows[] = {
        {"240 ASCII bytes: the longest stem", repeated("a", 240), true},
        {"241 ASCII bytes", repeated("a", 241), false},
        {"1000 ASCII bytes", repeated("a", 1000), false},
        {"80 CJK characters: 240 bytes", repeated("中", 80), true},
        {"81 CJK characters", repeated("中", 81), false},
        {"90 CJK characters", repeated("中", 90), false},
        {"a CJK character across the cut", "xy" + repeated("中", 90), false},
        {"four-byte characters", repeated("𝔸", 70), false},
        {"spaces and dots before the cut", repeated("a", 11) + repeated(" .x", 100), false},
        {"unsafe characters counted as replaced", repeated("/", 300), false},
    };
    TempDir t;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new set for each row, so the key "k" never carries text over from the row before.
        LogSet logs;
        auto path = logs.start("k", r.name, t.path, kDay, "T");
        ASSERT_TRUE(path.ok()) << path.error().display();
        const std::string file = path->filename().string();
        EXPECT_LE(file.size(), kMaxFileName);
        EXPECT_TRUE(file.ends_with("-2024-03-05.log"));
        // The suffix "-2024-03-05.log" is 15 bytes, which leaves 240 of the 255 for the stem.
        const std::string stem = file.substr(0, file.size() - 15);
        EXPECT_EQ(stem, file_stem(r.name));
        EXPECT_TRUE(text::valid_utf8(stem));
        // A tilde marks a shortened stem. No name in the table contains one, so its presence tells
        // exactly whether the name was cut.
        EXPECT_EQ(stem.find('~') == std::string::npos, r.whole);
        // A UTF-8 character has at most four bytes, so avoiding a split one wastes at most three:
        // a cut name's file must come to at least 252 bytes.
        if (r.whole)
            EXPECT_EQ(stem, r.name);
        else
            EXPECT_GE(file.size(), kMaxFileName - 3); // cut no shorter than a character needs
        EXPECT_NE(stem.back(), ' ');
        ASSERT_TRUE(logs.append("k", "out\n", kDay).ok());
        ASSERT_TRUE(logs.close("k").ok());
        // The header carries the full name even when the file name had to be cut.
        EXPECT_EQ(slurp(*path), "--- Qarnview: " + r.name + ", T ---\nout\n");
        EXPECT_EQ(log_path(t.path, r.name, kDay), *path) << "the same name gives the same file again";
    }
}

// Two long names that differ only past the cut get files of their own; a
// name the same as another up to its replaced characters shares its file,
// as short names do.
TEST(SessionLogTest, LongNamesSharingTheirBeginningGetFilesOfTheirOwn) {
    // The unit is 9 bytes, so the prefix alone passes the 240-byte limit and the differing endings
    // are lost in the cut. The stem must still depend on the whole name to keep the files apart.
    const std::string prefix = repeated("服务器", 30); // 270 bytes
    TempDir t;
    LogSet logs;
    auto a = logs.start("a", prefix + " prod", t.path, kDay, "T");
    auto b = logs.start("b", prefix + " test", t.path, kDay, "T");
    auto c = logs.start("c", prefix + " prod", t.path, kDay, "T");
    // The slash and the colon both turn into an underscore. These two names are equal once
    // replaced, so whatever tells cut names apart must be taken after the replacement.
    auto d = logs.start("d", repeated("x", 300) + "/1", t.path, kDay, "T");
    auto e = logs.start("e", repeated("x", 300) + ":1", t.path, kDay, "T");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok() && e.ok());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*a, *c);
    EXPECT_EQ(*d, *e);
    EXPECT_EQ(a->filename().string().substr(0, 200), b->filename().string().substr(0, 200));
    ASSERT_TRUE(logs.append("a", "from a\n", kDay).ok());
    ASSERT_TRUE(logs.append("b", "from b\n", kDay).ok());
    EXPECT_TRUE(logs.flush_all().empty());
    EXPECT_EQ(slurp(*b), "--- Qarnview: " + prefix + " test, T ---\nfrom b\n");
    // Headers are written on start and text only on a flush, so both headers of the shared file
    // come before the text.
    EXPECT_EQ(slurp(*a),
              "--- Qarnview: " + prefix + " prod, T ---\n--- Qarnview: " + prefix + " prod, T ---\nfrom a\n");
}

// A carriage return discards the line only once other text follows: "abc\rxy" gives "xy", not the
// "xyc" a terminal would show, and a line feed right after it keeps the line. Backspace removes a
// whole character, so the two bytes of "ñ" go together. The literal for ESC 7 is split because the
// 7 would otherwise be read as part of the hex escape.
TEST(SessionLogTest, CleaningTable) {
    struct Row {
        const char* name;
        std::vector<std::string_view> chunks;
        std::string out;
    } rows[] = {
        {"carriage return overwrites the line", {"abc\rxy\n"}, "xy\n"},
        {"CR LF keeps the line", {"abc\r\n"}, "abc\n"},
        {"backspace removes one character", {"ab\bc\n"}, "ac\n"},
        {"backspace stops at a line feed", {"\n\b"}, "\n"},
        {"colours", {"\x1b[31mred\x1b[0m\n"}, "red\n"},
        {"OSC title with BEL", {"\x1b]0;title\aok"}, "ok"},
        {"OSC title with ESC backslash", {"\x1b]2;t\x1b\\ok"}, "ok"},
        {"CSI split across chunks", {"a\x1b[3", "1mb"}, "ab"},
        {"charset selection", {"\x1b(Bx"}, "x"},
        {"ESC 7 swallowed", {"\x1b" "7x"}, "x"},
        {"CR then erase-line then text", {"old\r\x1b[Knew\n"}, "new\n"},
        {"control characters dropped", {"a\x01\x7f\u0085b\tc"}, "ab\tc"},
        {"multi-byte backspace", {"añ\b\n"}, "a\n"},
    };
    for (const auto& r : rows) {
        AnsiStripper s;
        std::string out;
        for (auto c : r.chunks) s.push(c, out);
        EXPECT_EQ(out, r.out) << r.name;
    }
    // Text without a line feed comes out at once; there is no closing call that would release it.
    EXPECT_EQ(clean({"x"}), "x");
}

TEST(SessionLogTest, StartWritesHeaderAndAppendsAcrossStarts) {
    TempDir t;
    LogSet logs;
    // The "logs" folder does not exist yet, so start() has to make it.
    auto path = logs.start("k", "db", t.path / "logs", kDay, "2024-03-05 14:07:09");
    ASSERT_TRUE(path.ok()) << path.error().display();
    EXPECT_EQ(path.value(), t.path / "logs" / "db-2024-03-05.log");
    EXPECT_EQ(slurp(path.value()), "--- Qarnview: db, 2024-03-05 14:07:09 ---\n");
    ASSERT_TRUE(logs.append("k", "hello\r\n", kDay).ok());
    ASSERT_TRUE(logs.start("k", "db", t.path / "logs", kDay, "2024-03-05 15:00:00").ok()); // flushes the first
    ASSERT_TRUE(logs.close("k").ok());
    EXPECT_EQ(slurp(path.value()),
              "--- Qarnview: db, 2024-03-05 14:07:09 ---\nhello\n--- Qarnview: db, 2024-03-05 15:00:00 ---\n");
    // A key that was never started is no error: output of a session without a log is simply
    // ignored.
    EXPECT_TRUE(logs.append("never", "x", kDay).ok());
    EXPECT_TRUE(logs.close("never").ok());
    EXPECT_STREQ(logs.start("k", "db", "", kDay, "t").error().user()->code(), "log.noFolder");
}

TEST(SessionLogTest, DayChangeFlushesOldDayAndThresholdFlushesAtOnce) {
    TempDir t;
    LogSet logs;
    ASSERT_TRUE(logs.start("k", "s", t.path, kDay, "T").ok());
    ASSERT_TRUE(logs.append("k", "before\n", kDay).ok());
    // The new day makes the pending "before" go to the old day's file first; "after" then waits
    // for the new one.
    ASSERT_TRUE(logs.append("k", "after\n", kNextDay).ok());
    EXPECT_EQ(slurp(t.path / "s-2024-03-05.log"), "--- Qarnview: s, T ---\nbefore\n");
    EXPECT_FALSE(fs::exists(t.path / "s-2024-03-06.log")); // still pending
    // "after\n" is 6 bytes, so this append brings the pending text to exactly the threshold, which
    // is enough to flush. A file of just that size also shows that no header was added.
    ASSERT_TRUE(logs.append("k", std::string(kFlushThreshold - 6, 'x'), kNextDay).ok());
    EXPECT_EQ(slurp(t.path / "s-2024-03-06.log").size(), kFlushThreshold); // written without a header
}

// Text that cannot be written is kept for a later try, but only up to kRetentionLimit. Both
// obstacles take the file with the header out of the way, so the final size counts kept text
// alone.
TEST(SessionLogTest, FailedFlushKeepsCappedTextAndNeverRepeatsWrittenText) {
    enum class Obstacle { FileIsAFolder, FolderIsAFile };
    for (Obstacle obstacle : {Obstacle::FileIsAFolder, Obstacle::FolderIsAFile}) {
        SCOPED_TRACE(obstacle == Obstacle::FileIsAFolder ? "the file cannot be opened" : "the folder cannot be made");
        TempDir t;
        LogSet logs;
        fs::path dir = t.path / "d";
        ASSERT_TRUE(logs.start("k", "s", dir, kDay, "T").ok());
        fs::path file = dir / "s-2024-03-05.log";
        fs::path failing;
        if (obstacle == Obstacle::FileIsAFolder) {
            // The log file becomes a non-empty folder, so opening it fails.
            fs::rename(file, t.path / "moved.log");
            fs::create_directories(file / "inner");
            failing = file;
        } else {
            // A file stands where the folder should be made again.
            fs::remove_all(dir);
            spit(dir, "x");
            failing = dir;
        }
        std::string chunk(1024 * 1024, 'y');
        // The results are ignored because an append that reaches the threshold tries to write and
        // may fail here. The 6 MiB in total must reach the retention limit for the size check
        // below to hold.
        for (int i = 0; i < 6; ++i) (void)logs.append("k", chunk, kDay);
        auto failures = logs.flush_all();
        // One entry for the one log, however many appends failed before; its path names the
        // obstacle itself, either the file or the folder.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].second.user()->params().at("path"), failing.string());
        // With the obstacle gone the same pending text must go through, and in the second case the
        // flush has to make the folder again.
        fs::remove_all(failing);
        EXPECT_TRUE(logs.flush_all().empty());
        EXPECT_EQ(fs::file_size(file), kRetentionLimit);
        EXPECT_TRUE(logs.flush_all().empty());
        EXPECT_EQ(fs::file_size(file), kRetentionLimit); // nothing written twice
    }
}

TEST(SessionLogTest, OneReadingGivesTheDayAndTheTimeOfTheHeader) {
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned.
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Row {
        std::time_t t;
        LocalDate date;
        const char* text;
    } rows[] = {
        {1709647629, {2024, 3, 5}, "2024-03-05 14:07:09"},
        {1709683199, {2024, 3, 5}, "2024-03-05 23:59:59"},
        {946684799, {1999, 12, 31}, "1999-12-31 23:59:59"},
    };
    // The second row is the last second of a day: a date taken from another reading or zone than
    // the text could fall on the next day.
    for (const auto& r : rows) {
        LocalMoment m = local_moment(r.t);
        EXPECT_EQ(m.date, r.date) << r.text;
        EXPECT_EQ(m.time_text, r.text);
    }
    // An empty TZ is not the same as an unset one, so a variable that was absent is removed again
    // instead of being set to the empty copy.
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(SessionLogTest, PartialWriteIsNotRepeatedOnTheNextFlush) {
    TempDir t;
    LogSet logs;
    auto path = logs.start("k", "s", t.path, kDay, "T").take();
    const auto header_size = fs::file_size(path);
    std::string text;
    // 10 lines of 7 bytes, 90 of 8 and 400 of 9 make 4390 bytes, well over the 1000 the limit will
    // let through.
    for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(logs.append("k", text, kDay).ok());

    // A file size limit makes the kernel accept only part of the write.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // The signal's default action ends the process; ignored, it leaves the write to fail with an
    // error that flush_all can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = old;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again.
    low.rlim_cur = header_size + 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    auto failures = logs.flush_all();
    // Restored before any assertion: the limit holds for the whole process, and a failed ASSERT
    // would leave the test early with it still in force.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(fs::file_size(path), header_size + 1000);

    // Must continue after the 1000 bytes already on disk and write only the other 3390; starting
    // over would repeat the first lines.
    EXPECT_TRUE(logs.flush_all().empty());
    EXPECT_EQ(slurp(path), "--- Qarnview: s, T ---\n" + text);
}
