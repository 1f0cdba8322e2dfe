// Reader of MobaXterm session exports (".mxtsessions", "MobaXterm.ini"):
// INI-style text whose bookmarks sections hold one session per line. SSH and
// RDP sessions become import items; other types and sessions without host
// are listed as left out. Reads only; writes nothing.
#pragma once

#include "error/result.hpp"
#include "import/import.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qarn::mobaxterm {

// Larger exports are refused rather than freezing the window.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// A "SubRep" folder path deeper than this, or with a longer piece (in
// characters), makes the export "import.mobaxterm.invalid": real exports
// nest a few levels with short names.
constexpr std::size_t kMaxFolderDepth = 64;
constexpr std::size_t kMaxFolderPieceChars = 255;

// The preview's JSON repeats every session's folder path, so a small
// export of many sessions under a long path would make a huge preview (and
// several times that in memory while it is written). An export whose
// preview comes to more than this is "import.mobaxterm.invalid"; the
// preview of an export with 5,000 sessions is about 1 MiB.
constexpr std::size_t kMaxPreviewBytes = 16u << 20;

// Reads, decodes and parses a file. "file.read" {path} when it cannot be read
// (missing or larger than kMaxFileBytes included), "import.mobaxterm.invalid"
// when it has no bookmarks section. Blocks on the read.
Result<ImportPreview> read_file(const std::filesystem::path& path);
// Parses decoded text; "import.mobaxterm.invalid" without a bookmarks
// header, or (with a cause) for a folder path or a preview beyond the
// ceilings above.
Result<ImportPreview> parse(std::string_view text);
// "__PIPE__" -> "|", then "__PERCENT__" -> "%", then "__DIEZE__" -> "#".
std::string unescape(std::string_view s);
// "0" -> "SSH", "4" -> "RDP", ...; unknown codes give "#" and the code.
std::string type_name(std::string_view code);

} // namespace qarn::mobaxterm

namespace qarn {
// A port text: optional "+", decimal digits, 1 to 65535; anything else gives
// 3389 for RDP and 22 otherwise.
std::uint16_t parse_port(std::string_view text, bool is_rdp);
} // namespace qarn
