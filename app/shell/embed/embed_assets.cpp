// Build-time tool: turns a directory of front-end files into one C++ source
// that holds every file zlib-compressed, with its MIME type, and the page's
// content security policy with the SHA-256 of each inline script of
// index.html added to the script sources.
//
//   qarn_embed <dist dir> <output.cpp> <base policy>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string path; // relative, '/' separated
    std::string bytes;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string mime_of(const std::string& path) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},          {".svg", "image/svg+xml"},    {".png", "image/png"},
        {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},       {".webp", "image/webp"},
        {".woff2", "font/woff2"},      {".woff", "font/woff"},       {".ttf", "font/ttf"},
        {".json", "application/json"}, {".map", "application/json"}, {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    };
    for (const auto& [ext, mime] : table) {
        std::string e = ext;
        if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return mime;
    }
    return "application/octet-stream";
}

// The bodies of <script> elements without a src attribute, as written.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::string lower = html;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t at = 0;
    while ((at = lower.find("<script", at)) != std::string::npos) {
        std::size_t tag_end = lower.find('>', at);
        if (tag_end == std::string::npos) break;
        std::string attrs = lower.substr(at + 7, tag_end - at - 7);
        std::size_t close = lower.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool is_tag = attrs.empty() || std::isspace(static_cast<unsigned char>(attrs[0])) || attrs[0] == '>';
        if (is_tag && attrs.find("src") == std::string::npos)
            out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close + 8;
    }
    return out;
}

std::string sha256_base64(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return b64;
}

std::string compress(const std::string& raw) {
    uLongf size = compressBound(raw.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  raw.size(), 9) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void write_bytes(std::ostringstream& out, const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::size_t col = 0;
    for (unsigned char c : bytes) {
        out << "0x" << hex[c >> 4] << hex[c & 15] << ',';
        if (++col % 24 == 0) out << '\n';
    }
    if (bytes.empty()) out << '0';
}

// Every regular file under dir, sorted by path; false when dir is unreadable.
bool read_dir(const fs::path& dir, std::vector<File>& files) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) files.push_back({fs::relative(it->path(), dir).generic_string(), read_all(it->path())});
    }
    if (ec) std::fprintf(stderr, "qarn_embed: %s: %s\n", dir.c_str(), ec.message().c_str());
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    return !ec;
}

// The base policy with a script-src of 'self' and the inline scripts' hashes.
std::string policy_for(const File& index, std::string policy) {
    std::string hashes;
    for (const auto& script : inline_scripts(index.bytes)) hashes += " 'sha256-" + sha256_base64(script) + "'";
    if (!hashes.empty()) policy += "; script-src 'self'" + hashes;
    return policy;
}

bool write_source(const std::vector<File>& files, const std::string& policy, std::ostringstream& out) {
    out << "// Generated by qarn_embed from the front-end build; do not edit.\n"
           "#include \"shell/assets.hpp\"\n\nnamespace qarn::shell {\nnamespace {\n";
    std::vector<std::size_t> packed_sizes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string packed = compress(files[i].bytes);
        if (packed.empty() && !files[i].bytes.empty()) return false;
        out << "const unsigned char d" << i << "[] = {\n";
        write_bytes(out, packed);
        out << "};\n";
        packed_sizes.push_back(packed.size());
    }
    out << "const Asset table[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {" << c_string(files[i].path) << ", " << c_string(mime_of(files[i].path)) << ", d" << i
            << ", " << packed_sizes[i] << ", " << files[i].bytes.size() << "},\n";
    }
    out << "};\n} // namespace\n\n"
           "std::span<const Asset> embedded_assets() { return table; }\n"
           "std::string_view embedded_policy() { return "
        << c_string(policy) << "; }\n\n} // namespace qarn::shell\n";
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qarn_embed <dir> <out.cpp> <policy>\n");
        return 2;
    }
    std::vector<File> files;
    if (!read_dir(argv[1], files)) return 1;
    auto index = std::find_if(files.begin(), files.end(), [](const File& f) { return f.path == "index.html"; });
    if (index == files.end()) {
        std::fprintf(stderr, "qarn_embed: %s has no index.html\n", argv[1]);
        return 1;
    }
    std::ostringstream out;
    if (!write_source(files, policy_for(*index, argv[3]), out)) return 1;
    std::ofstream file(argv[2], std::ios::binary);
    file << out.str();
    return file ? 0 : 1;
}
