/*
 * Turns login material into what libssh needs and prepares server prompts for display. login_key
 * picks by credential kind: a key file has its path expanded and is read, a stored key already has
 * its text, and both then pass through decode_for_libssh. The two paths differ in the error code
 * put on a failure.
 */
#include "ssh/auth.hpp"

#include "keys/keys.hpp"
#include "store/atomic_file.hpp"
#include "text/unicode.hpp"

#include <cstdlib>
#include <filesystem>

namespace qarn::ssh {

std::string expand_home(const std::string& path, const char* home, const char* userprofile) {
    const bool tilde = path == "~" || path.rfind("~/", 0) == 0;
    const char* base = home ? home : userprofile;
    if (!tilde || !base) return path;
    std::filesystem::path out(base);
    std::filesystem::path rest(path.size() > 2 ? path.substr(2) : std::string());
    // Adding the parts one by one drops the empty one that a trailing slash yields: with home
    // "/home/u", "~/.ssh/key/" becomes "/home/u/.ssh/key".
    for (const auto& part : rest) {
        if (!part.empty()) out /= part;
    }
    return out.string();
}

std::string expand_home(const std::string& path) {
    return expand_home(path, std::getenv("HOME"), std::getenv("USERPROFILE"));
}

namespace {

// Keeps "no passphrase" apart from an empty one. The view borrows from s, so the credential must
// outlive the decoding.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

std::optional<std::string_view> view_of(const std::optional<Secret>& s) {
    if (!s) return std::nullopt;
    return s->view();
}

// Decodes with our module and re-encodes unencrypted for libssh.
Result<lib::KeyPtr> decode_for_libssh(std::string_view text, std::optional<std::string_view> passphrase) {
    Secret plain = TRY(keys::login_key_text(text, passphrase));
    return lib::import_private_key(plain.view());
}

Result<lib::KeyPtr> load_key_file(const SshCredential::KeyFile& cred) {
    const std::string path = expand_home(cred.path);
    auto with_path = [&](UserError e) { return std::move(e).with("path", path); };
    auto read = read_file_if_exists(path, keys::kMaxKeyFileBytes).code_with("ssh.loadKey", with_path);
    if (!read) return std::move(read).take_error();
    // A missing file is no error to read_file_if_exists but an empty result; here it becomes
    // ENOENT under the same code as other read failures.
    if (!read->has_value())
        return UserError("ssh.loadKey").with("path", path).caused_by(AnyError::from_errno(ENOENT, path));
    Secret text(**read);
    std::fill(read->value().begin(), read->value().end(), '\0');
    return decode_for_libssh(text.view(), view_of(cred.passphrase)).code_with("ssh.loadKey", with_path);
}

} // namespace

Result<lib::KeyPtr> login_key(const SshCredential& credential) {
    if (const auto* file = std::get_if<SshCredential::KeyFile>(&credential.value)) return load_key_file(*file);
    if (const auto* vault = std::get_if<SshCredential::VaultKey>(&credential.value))
        return decode_for_libssh(vault->text.view(), view_of(vault->passphrase)).code("ssh.vaultKeyDecode");
    return AnyError::text("a password credential has no key");
}

std::string shown_prompts(const std::vector<std::string>& prompts) {
    std::string joined;
    for (const auto& prompt : prompts) {
        if (!joined.empty()) joined += " / ";
        joined += text::trim(text::sanitize_utf8(prompt));
    }
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < joined.size();) {
        char32_t c = text::decode_one(joined, i);
        // Counts characters, not bytes: 160 are shown whole, and at the 161st the mark is added
        // and the loop ends.
        if (++count > kMaxShownPrompt) {
            out += "\u2026";
            break;
        }
        // The pictures lie in the same order as the codes, so an escape, 0x1b, becomes 0x241b.
        if (c < 0x20)
            c += 0x2400; // the control pictures
        else if (c == 0x7f)
            c = 0x2421; // DEL
        else if (c >= 0x80 && c < 0xa0)
            c = 0xfffd; // C1 controls
        text::append_utf8(out, c);
    }
    return out;
}

} // namespace qarn::ssh
