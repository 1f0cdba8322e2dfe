#include "import/mobaxterm.hpp"

#include "store/atomic_file.hpp"

#include "text/decode.hpp"
#include "text/unicode.hpp"


#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qarn {
namespace fs = std::filesystem;

std::uint16_t parse_port(std::string_view text, bool is_rdp) {
    const std::uint16_t fallback = is_rdp ? 3389 : 22;
    std::string_view t = text::trim(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return fallback;
    // Leading zeros are digits like any other ("002222" is 2222); the value
    // stops growing once it is out of range, so any length is safe.
    unsigned value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return fallback;
        if (value <= 65535) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return (value >= 1 && value <= 65535) ? static_cast<std::uint16_t>(value) : fallback;
}

namespace mobaxterm {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// U+FEFF and U+0000 off both ends, then white space off the end.
std::string_view strip_line(std::string_view line) {
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view mark : {std::string_view("\xEF\xBB\xBF"), std::string_view("\0", 1)}) {
            while (line.starts_with(mark))
                line.remove_prefix(mark.size()), changed = true;
            while (line.ends_with(mark))
                line.remove_suffix(mark.size()), changed = true;
        }
    }
    return text::trim_end(line);
}

bool is_bookmarks_header(std::string_view line) {
    if (line == "[Bookmarks]") return true;
    constexpr std::string_view prefix = "[Bookmarks_";
    if (!line.starts_with(prefix) || !line.ends_with("]")) return false;
    std::string_view digits = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

Result<FolderPath> split_folder(std::string_view value, std::size_t line_no) {
    auto refuse = [&](const std::string& why) {
        return UserError("import.mobaxterm.invalid")
            .caused_by(AnyError::text("line " + std::to_string(line_no) + ": the folder path " + why));
    };
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = value.find('\\', start);
        std::string piece = text::trim_copy(unescape(value.substr(start, end - start)));
        if (const std::size_t chars = text::scalar_count(piece); chars > kMaxFolderPieceChars)
            return refuse("has a piece of " + std::to_string(chars) + " characters; at most " +
                          std::to_string(kMaxFolderPieceChars) + " are accepted");
        if (!piece.empty()) out.push_back(std::move(piece));
        if (out.size() > kMaxFolderDepth) return refuse("has more than " + std::to_string(kMaxFolderDepth) + " levels");
        if (end == std::string_view::npos) return FolderPath(std::move(out));
        start = end + 1;
    }
}

std::vector<std::string_view> split_fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = s.find('%', start);
        out.push_back(s.substr(start, end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

struct SessionLine {
    std::string_view key, value;
};

// Adds the session of one line under no folder; the caller gives it its folder.
void add_session(ImportPreview& out, const SessionLine& p) {
    std::string name = text::trim_copy(unescape(p.key));
    std::size_t second = p.value.find('#', 1);
    if (second == std::string_view::npos) return;
    const auto fields = split_fields(p.value.substr(second + 1));
    auto field = [&](std::size_t i) {
        return i < fields.size() ? text::trim_copy(unescape(fields[i])) : std::string();
    };
    const std::string code = text::trim_copy(fields[0]);
    if (code != "0" && code != "4") {
        out.skipped.push_back({FolderPath(), std::move(name), type_name(code), SkipReason::UnsupportedType});
        return;
    }
    const bool rdp = code == "4";
    std::string host = field(1);
    if (host.empty()) {
        out.skipped.push_back({FolderPath(), std::move(name), type_name(code), SkipReason::NoHost});
        return;
    }
    ImportItem item;
    item.username = field(3);
    if (item.username == "<none>" || item.username == "<default>") item.username.clear();
    if (std::string key = rdp ? std::string() : field(14); !key.empty() && key != "<none>") item.key_path = key;
    item.notes = {Note::PasswordNotImported};
    if (item.key_path && text::to_lower(text::trim(*item.key_path)).ends_with(".ppk"))
        item.notes.push_back(Note::PpkKey);
    item.name = name.empty() ? host : std::move(name);
    item.protocol = rdp ? Protocol::Rdp : Protocol::Ssh;
    item.port = parse_port(field(2), rdp);
    item.host = std::move(host);
    out.items.push_back(std::move(item));
}

Result<std::string> read_bounded(const fs::path& path) {
    std::string out;
    // Sized once from the file's size (a hint only: the read keeps the ceiling), so a
    // large export is not held twice while its buffer grows.
    std::error_code size_error;
    if (const auto size = fs::file_size(path, size_error); !size_error) out.reserve(std::min<std::uintmax_t>(size, kMaxFileBytes));
    auto take = [&](std::string_view chunk) -> Result<void> {
        out.append(chunk);
        return ok();
    };
    TRY(read_file_chunks(path, MissingFile::Error, kMaxFileBytes, take));
    return out;
}

} // namespace

std::string unescape(std::string_view s) {
    std::string out(s);
    replace_all(out, "__PIPE__", "|");
    replace_all(out, "__PERCENT__", "%");
    replace_all(out, "__DIEZE__", "#");
    return out;
}

std::string type_name(std::string_view code) {
    static constexpr std::array<const char*, 16> names = {"SSH",     "Telnet", "Rsh",    "XDMCP", "RDP",   "VNC",
                                                          "FTP",     "SFTP",   "Serial", "File",  "Shell", "Browser",
                                                          "Cygterm", "Mosh",   "Aws S3", "WSL"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (code == std::to_string(i)) return names[i];
    return "#" + std::string(code);
}

Result<ImportPreview> parse(std::string_view text) {
    ImportPreview out;
    FolderPath folder;
    bool in_bookmarks = false, seen_header = false;
    // The sessions of a section are added as their lines come, under no
    // folder: the section's "SubRep", which may stand after them, gives
    // them theirs when the section ends. The preview's JSON size is counted
    // as each line is added, and each folder path's share (it is repeated
    // in every session of the section) is added before it is given to them,
    // so neither the preview nor what waits for its folder passes the
    // ceiling, whatever the export holds.
    std::size_t preview_bytes = 0;
    std::size_t section_items = 0, section_skipped = 0; // the section's first entries in `out`
    auto too_large = [] {
        return UserError("import.mobaxterm.invalid")
            .caused_by(
                AnyError::text("the preview of the sessions would be larger than " + size_text(kMaxPreviewBytes)));
    };
    auto add = [&](const SessionLine& p) -> Result<void> {
        const std::size_t items = out.items.size(), skipped = out.skipped.size();
        add_session(out, p);
        if (out.items.size() > items)
            preview_bytes += import_item_json_size(out.items.back()) + 1;
        else if (out.skipped.size() > skipped)
            preview_bytes += skipped_json_size(out.skipped.back()) + 1;
        if (preview_bytes > kMaxPreviewBytes) return too_large();
        return ok();
    };
    auto end_section = [&]() -> Result<void> {
        const std::size_t waiting = out.items.size() - section_items + out.skipped.size() - section_skipped;
        if (waiting > 0 && !folder.empty()) {
            const std::size_t share = skipped_json_size({folder, {}, {}, {}}) - skipped_json_size({});
            if (share > (kMaxPreviewBytes - preview_bytes) / waiting) return too_large();
            preview_bytes += share * waiting;
            for (std::size_t i = section_items; i < out.items.size(); ++i)
                out.items[i].folder = folder;
            for (std::size_t i = section_skipped; i < out.skipped.size(); ++i)
                out.skipped[i].folder = folder;
        }
        section_items = out.items.size();
        section_skipped = out.skipped.size();
        folder = FolderPath();
        return ok();
    };
    // Room for as many entries as the lines and the ceiling allow, made once:
    // pages that no entry reaches cost nothing, while growing by doubling
    // would hold the old and the new array at once.
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    out.items.reserve(std::min(lines, kMaxPreviewBytes / (import_item_json_size({}) + 1)));
    out.skipped.reserve(std::min(lines, kMaxPreviewBytes / (skipped_json_size({}) + 1)));
    std::size_t line_no = 0;
    for (std::size_t start = 0; start <= text.size();) {
        ++line_no;
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = strip_line(line);
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            TRY(end_section());
            in_bookmarks = is_bookmarks_header(line);
            seen_header = seen_header || in_bookmarks;
            continue;
        }
        std::size_t eq = line.find('=');
        if (!in_bookmarks || eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "SubRep")
            folder = TRY(split_folder(value, line_no));
        else if (key != "ImgNum" && value.starts_with('#'))
            TRY(add({key, value}));
    }
    TRY(end_section());
    if (!seen_header) return UserError("import.mobaxterm.invalid");
    return out;
}

Result<ImportPreview> read_file(const fs::path& path) {
    return parse(text::decode_text(TRY(read_bounded(path))));
}

} // namespace mobaxterm
} // namespace qarn
