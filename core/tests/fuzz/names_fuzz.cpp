// libFuzzer target for names made from outside bytes, in modes chosen by
// the first byte:
//  0: SFTP names as text and back: every server name has one text, which
//     reads back as that name; a text that reads is that name's text; the
//     shown form is UTF-8;
//  1: session-log file names from session names: a stem of safe characters
//     that fits a file name with its date, the same for the same name, and
//     two names whose stems differ keep apart after a cut;
//  2: the ANSI stripper: terminal output cleaned whole and cleaned in
//     pieces (cut between characters, as the page sends it) gives the same
//     text, which holds no control character but tab and line feed.
#include "fuzz_support.hpp"

#include "session_log/session_log.hpp"
#include "sftp/sftp.hpp"
#include "text/unicode.hpp"

#include <string>
#include <vector>

namespace {

using namespace qarn;
using qarn::fuzz::Choices;
using qarn::fuzz::fail;

void sftp_names(std::string_view input) {
    const std::string text = sftp::text_path(input);
    if (!text::valid_utf8(text)) fail("a server name's text is not UTF-8", input);
    auto back = sftp::wire_path(text);
    const bool nul = input.find('\0') != std::string_view::npos;
    if (back.ok() == nul) fail("a server name without NUL does not read back, or one with NUL does", input);
    if (back.ok() && *back != input) fail("a server name read back changed", input);
    // The input as a text that the page sends.
    auto wire = sftp::wire_path(input);
    if (wire.ok()) {
        if (sftp::text_path(*wire) != input) fail("a text that reads is not its name's text", input);
        if (sftp::shown_name(input) != text::sanitize_utf8(*wire))
            fail("the shown name is not the name's bytes", input);
    } else if (text::valid_utf8(input) && !nul) {
        bool carried = false;
        for (std::size_t i = 0; i < input.size();) {
            char32_t c = text::decode_one(input, i);
            carried = carried || (c >= 0xF780 && c <= 0xF7FF);
        }
        if (!carried) fail("a plain text refused", input);
    }
    if (!text::valid_utf8(sftp::shown_name(input))) fail("a shown name that is not UTF-8", input);
    const std::size_t cut = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % input.size();
    const std::string joined = sftp::join(input.substr(0, cut), input.substr(cut));
    const std::string_view dir = input.substr(0, cut);
    const std::string want =
        std::string(dir) + (dir.empty() || dir.back() != '/' ? "/" : "") + std::string(input.substr(cut));
    if (joined != want) fail("a joined path is not the folder, one slash and the name", input);
}

bool kept_in_stem(char32_t c) { return c == ' ' || c == '-' || c == '.' || c == '_' || text::is_alphanumeric(c); }

void check_stem(std::string_view name, const std::string& stem) {
    if (stem.empty() || stem.size() > session_log::kMaxStem) fail("a stem that is empty or too long", name);
    if (!text::valid_utf8(stem)) fail("a stem that is not UTF-8", name);
    const std::string full = session_log::file_stem(name, SIZE_MAX);
    const std::size_t mark = stem.find('~');
    if ((mark == std::string::npos) != (full.size() <= session_log::kMaxStem))
        fail("a stem cut that fits, or not cut", name);
    if (mark == std::string::npos) {
        if (stem != full) fail("an uncut stem differs from the whole stem", name);
    } else {
        if (stem.size() != mark + 17 || stem.find_first_not_of("0123456789abcdef", mark + 1) != std::string::npos)
            fail("a cut stem without its digest", stem);
        // The beginning kept: the whole characters that leave room for the
        // digest, less the blanks and dots they end with.
        std::size_t cut = 0;
        for (std::size_t i = 0; i < full.size();) {
            text::decode_one(full, i);
            if (i > session_log::kMaxStem - 17) break;
            cut = i;
        }
        std::string_view want = std::string_view(full).substr(0, cut);
        while (!want.empty() && (want.back() == ' ' || want.back() == '.'))
            want.remove_suffix(1);
        if (stem.substr(0, mark) != want) fail("a cut stem that is not the longest beginning that fits", name);
    }
    const std::string_view kept = std::string_view(stem).substr(0, mark);
    for (std::size_t i = 0; i < kept.size();) {
        if (!kept_in_stem(text::decode_one(kept, i))) fail("an unsafe character in a stem", stem);
    }
    if (kept.starts_with(' ') || kept.starts_with('.') || kept.ends_with(' ') || kept.ends_with('.'))
        fail("a stem that begins or ends with a blank or a dot", stem);
    std::string upper = stem;
    for (char& c : upper)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    for (const char* reserved : {"CON", "PRN", "AUX", "NUL"})
        if (upper == reserved) fail("a reserved stem", stem);
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
        upper[3] <= '9')
        fail("a reserved stem", stem);
    const auto path = session_log::log_path("/logs", name, {2024, 3, 5});
    if (path.filename().string().size() > session_log::kMaxFileName) fail("a log file name over 255 bytes", name);
    if (path.parent_path() != "/logs") fail("a log file outside its folder", name);
}

void log_names(std::string_view input) {
    // Two names from the input: the first byte says where the second begins.
    Choices in{input};
    const std::size_t at = std::min<std::size_t>(in.u16(), input.size() - std::min<std::size_t>(input.size(), 2));
    const std::string_view rest = input.substr(std::min<std::size_t>(2, input.size()));
    const std::string_view a = rest.substr(0, at), b = rest.substr(at);
    const std::string sa = session_log::file_stem(a), sb = session_log::file_stem(b);
    check_stem(a, sa);
    check_stem(b, sb);
    if (session_log::file_stem(a) != sa) fail("a stem that changes between two calls", a);
    const bool same = session_log::file_stem(a, SIZE_MAX) == session_log::file_stem(b, SIZE_MAX);
    if ((sa == sb) != same) fail("two names share a file other than when their whole stems are equal", input);
}

// Cut points between characters, from the input's own bytes.
std::vector<std::string_view> pieces(std::string_view s, std::uint8_t stride) {
    std::vector<std::string_view> out;
    std::size_t from = 0, chars = 0;
    for (std::size_t i = 0; i < s.size();) {
        text::decode_one(s, i);
        if (++chars % (stride % 7 + 1) == 0 && i < s.size() && static_cast<unsigned char>(s[i]) % 3 == 0) {
            out.push_back(s.substr(from, i - from));
            from = i;
        }
    }
    out.push_back(s.substr(from));
    return out;
}

void stripper(std::string_view input) {
    if (input.empty()) return;
    const std::uint8_t stride = static_cast<std::uint8_t>(input[0]);
    const std::string_view output = input.substr(1);
    session_log::AnsiStripper whole;
    std::string once;
    whole.push(output, once);
    session_log::AnsiStripper cut;
    std::string parts;
    for (std::string_view p : pieces(output, stride))
        cut.push(p, parts);
    if (once != parts) fail("output cleaned whole and in pieces differs", input);
    if (!text::valid_utf8(once)) fail("cleaned text that is not UTF-8", input);
    for (std::size_t i = 0; i < once.size();) {
        char32_t c = text::decode_one(once, i);
        if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) fail("a control character left", input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view input = qarn::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        sftp_names(input);
        break;
    case 1:
        log_names(input);
        break;
    default:
        stripper(input);
        break;
    }
    return 0;
}
