// libFuzzer target for the program's own files, read as a user's damaged
// or hostile copy may hold them, in modes chosen by the first byte:
//  0: known_hosts.json and 1: rdp_trust.json (one store class): read from
//     the file, written and read again, the same entries and the same
//     bytes; a certificate pinned into the store that was read is found
//     there after the store is read again;
//  2: snippets.json; 3: assistant settings; 4: the vault's body; 5: the
//     backup's body: read, written, read again: the same values, and the
//     second writing the same bytes as the first;
//  6: a chat file: the chat list's head agrees with the whole read, and a
//     chat read, written and read again is written the same.
#include "fuzz_support.hpp"

#include "chats/chat.hpp"
#include "chats/head.hpp"
#include "copilot/settings.hpp"
#include "known_hosts/known_hosts.hpp"
#include "model/model_json.hpp"
#include "rdp/pin.hpp"
#include "snippets/snippets.hpp"
#include "vault/body.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace qarn;
using qarn::fuzz::fail;
namespace fs = std::filesystem;

// Made once, removed at exit; in memory when /dev/shm is there.
const fs::path& scratch() {
    // The initializer runs on the first call only, so the inputs of one process share this
    // directory. Each mode has its own file name in it and overwrites what the last input left
    // there.
    static const fs::path dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string templ = base + "/qarn-stores-fuzz-XXXXXX";
        // mkdtemp() replaces the X's in place, so it needs the string's writable buffer;
        // afterwards templ holds the real name.
        if (!mkdtemp(templ.data())) std::abort();
        // The exit handler has to be a plain function pointer and so can capture nothing, hence a
        // static. It is built before atexit() registers the handler, and exit runs these in
        // reverse order, so the string still exists when the handler reads it.
        static std::string made = templ;
        std::atexit([] {
            // With an error code, remove_all() reports a failed removal there instead of throwing
            // out of an exit handler, which would end the process through std::terminate().
            std::error_code ec;
            fs::remove_all(made, ec);
        });
        return fs::path(templ);
    }();
    return dir;
}

void put(const fs::path& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) fail("the scratch file cannot be written");
}

// A file that cannot be opened reads as an empty string, so a caller that compares it with written
// text sees a difference.
std::string get(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void host_store(std::string_view input, bool rdp) {
    const fs::path path = scratch() / (rdp ? "rdp_trust.json" : "known_hosts.json");
    put(path, input);
    auto store = KnownHosts::open(path);
    if (!store.ok()) return;
    // Later checks compare with this text, not with the input: an input may be laid out
    // differently and still read, but once written by the store it has to stay the same.
    const std::string once = store->to_pretty_json();
    if (!store->save().ok()) fail("a store that read does not save");
    if (get(path) != once) fail("the saved file is not the store's text");
    auto again = KnownHosts::open(path);
    if (!again.ok()) fail("a saved store does not read", once);
    if (again->entries() != store->entries()) fail("entries changed on a round trip", once);
    if (again->to_pretty_json() != once) fail("the store's text changed on a second round", once);
    if (!rdp) {
        for (const auto& [key, text] : again->entries()) {
            // A key that is a host and port as the store makes them matches its own text.
            const std::size_t colon = key.rfind(':');
            if (colon == std::string::npos) continue;
            const std::string port_text = key.substr(colon + 1);
            // One to five digits is what std::stoul() below can take without throwing. It still
            // lets through values up to 99999, so the range is tested before the port is narrowed:
            // 65558 would otherwise turn into port 22.
            if (port_text.empty() || port_text.size() > 5 ||
                port_text.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const unsigned long port = std::stoul(port_text);
            // The key has to be rebuilt exactly from its two halves. Other keys a file may hold
            // are skipped, since a check by host and port need not lead to them.
            if (port > 65535 || known_hosts::key(key.substr(0, colon), static_cast<std::uint16_t>(port)) != key)
                continue;
            if (again->check(key.substr(0, colon), static_cast<std::uint16_t>(port), text).kind !=
                HostStatus::Kind::Match)
                fail("a stored host key does not match itself", key);
        }
        return;
    }
    // A certificate pinned into the store as it was read: found again after a reread.
    Guarded<KnownHosts> guarded(std::move(again).take());
    // The fingerprint is made from the input's own bytes, so it varies between runs without a
    // separate certificate.
    const std::string fingerprint = rdp::hex_fingerprint(input);
    auto pinned = rdp::check_certificate(guarded, "Host.Example", 3389, fingerprint, rdp::AcceptNew::Yes);
    if (!pinned.ok()) fail("a pin into a store that read failed", pinned.error().display());
    // Nothing here calls save(), so the pin is found only if check_certificate() wrote it to the
    // file itself.
    auto reread = KnownHosts::open(path);
    if (!reread.ok()) fail("a store with a pin does not read");
    Guarded<KnownHosts> second(std::move(reread).take());
    // AcceptNew::No matters here: with Yes, a pin that was lost could be accepted as new, and the
    // outcome has to be Known.
    auto known = rdp::check_certificate(second, "Host.Example", 3389, fingerprint, rdp::AcceptNew::No);
    if (!known.ok() || *known != rdp::PinOutcome::Known) fail("a pinned certificate not known after a reread");
}

void snippets(std::string_view input) {
    const fs::path path = scratch() / "snippets.json";
    put(path, input);
    auto store = SnippetStore::open(path);
    if (!store.ok()) return;
    // Unlike host_store(), this writes the text with put(), so the reading and the JSON form are
    // tested without the store's own saving.
    const std::string once = json::dump_pretty(snippets_json(store->items()));
    put(path, once);
    auto again = SnippetStore::open(path);
    if (!again.ok()) fail("written snippets do not read", once);
    if (again->items() != store->items()) fail("snippets changed on a round trip", once);
    if (json::dump_pretty(snippets_json(again->items())) != once) fail("the snippets' text changed on a second round");
}

// Works on text in memory alone; no scratch file is involved.
void settings(std::string_view input) {
    auto read = copilot::parse_settings(input);
    if (!read.ok()) return;
    const std::string once = copilot::settings_file_text(*read);
    auto again = copilot::parse_settings(once);
    if (!again.ok()) fail("written settings do not read", once);
    if (!(*again == *read)) fail("settings changed on a round trip", once);
    if (copilot::settings_file_text(*again) != once) fail("the settings' text changed on a second round", once);
}

// Walks both maps in step, which relies on equal maps iterating in the same order. The size test
// comes first, so ib cannot run past its end.
bool same_keys(const vault::KeyMap& a, const vault::KeyMap& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        const auto &x = ia->second, &y = ib->second;
        if (ia->first != ib->first || x.name != y.name || x.pem.view() != y.pem.view() || !(x.meta == y.meta))
            return false;
        // A missing passphrase and an empty one count as different. Once this test has passed, x
        // having a passphrase means y has one too, so both can be dereferenced below.
        if (x.passphrase.has_value() != y.passphrase.has_value()) return false;
        if (x.passphrase && x.passphrase->view() != y.passphrase->view()) return false;
    }
    return true;
}

bool same_secrets(const vault::SecretMap& a, const vault::SecretMap& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || ia->second.view() != ib->second.view()) return false;
    return true;
}

void vault_body(std::string_view input) {
    auto read = vault::read_vault_data(Secret(input));
    if (!read.ok()) return;
    const Secret once = vault::write_vault_data(read->secrets, read->keys);
    auto again = vault::read_vault_data(once);
    if (!again.ok()) fail("a written vault body does not read", once.view());
    if (!same_secrets(again->secrets, read->secrets) || !same_keys(again->keys, read->keys))
        fail("the vault's body changed on a round trip", once.view());
    // The comparison above finds values lost or altered in writing; this one finds output that
    // differs although the values are equal, such as another order.
    if (vault::write_vault_data(again->secrets, again->keys).view() != once.view())
        fail("the vault's body changed on a second round", once.view());
}

void backup_body(std::string_view input) {
    auto read = vault::read_backup(Secret(input));
    if (!read.ok()) return;
    // A part added to the backup has to go into both write_backup() calls and the comparison
    // below, or its loss would pass unnoticed.
    const Secret once = vault::write_backup(read->tree, read->known_hosts, read->secrets, read->keys);
    auto again = vault::read_backup(once);
    if (!again.ok()) fail("a written backup does not read", once.view());
    if (!(again->tree == read->tree) || again->known_hosts != read->known_hosts ||
        !same_secrets(again->secrets, read->secrets) || !same_keys(again->keys, read->keys))
        fail("the backup changed on a round trip", once.view());
    if (vault::write_backup(again->tree, again->known_hosts, again->secrets, again->keys).view() != once.view())
        fail("the backup changed on a second round", once.view());
}

void chat_file(std::string_view input) {
    // One fixed id means one file: each input replaces the one before, so the list can hold at
    // most one chat.
    static const Uuid id = *Uuid::parse("0b7c1a52-5d7e-4c55-9a55-3f1f9d1b6c2e");
    chats::ChatStore store(scratch() / "chats");
    // create_directories() returns false when the directory already exists, hence "|| true"; the
    // static makes it run once, before the first put() needs the directory.
    static const bool made = fs::create_directories(scratch() / "chats") || true;
    (void)made;
    put(store.file_of(id), input);
    auto head = chats::read_head(input);
    auto listed = store.list();
    if (listed.size() != (head ? 1u : 0u)) fail("the chat list and the head reader disagree", input);
    auto chat = store.load(id);
    if (!chat.ok()) return;
    // The rule goes one way: a chat that loads must have a head, but a head may be readable where
    // the whole chat is refused, and that case has returned above.
    if (!head) fail("a chat that reads whole has no head", input);
    // The head's items is a number, the chat's items a container, so the former is compared with
    // the latter's size.
    if (head->id != chat->id || head->title != chat->title || head->updated != chat->updated ||
        head->connection != chat->connection || head->items != chat->items.size())
        fail("the head differs from the chat read whole", input);
    const std::string once = chats::chat_file_text(*chat);
    // Replaces the input under the same id, so the next load() reads the written text.
    put(store.file_of(id), once);
    auto again = store.load(id);
    if (!again.ok()) fail("a written chat does not read", once);
    if (again->items != chat->items || again->messages != chat->messages) fail("a chat changed on a round trip", once);
    if (chats::chat_file_text(*again) != once) fail("a chat's text changed on a second round", once);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view input = qarn::fuzz::as_text(data + 1, size - 1);
    // The remainder is 0 to 6, so any first byte picks a mode: 9 gives 2, the snippets, and 13
    // gives 6, the default. Changing the divisor sends saved inputs to other modes.
    switch (data[0] % 7) {
    case 0:
        host_store(input, false);
        break;
    case 1:
        host_store(input, true);
        break;
    case 2:
        snippets(input);
        break;
    case 3:
        settings(input);
        break;
    case 4:
        vault_body(input);
        break;
    case 5:
        backup_body(input);
        break;
    default:
        chat_file(input);
        break;
    }
    return 0;
}
