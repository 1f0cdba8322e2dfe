#include "chats/chat.hpp"
#include "chats/head.hpp"

#include "json/read.hpp"
#include "store/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

namespace qarn::chats {
namespace fs = std::filesystem;
namespace {

// The whole chat file, or the reason it cannot be read: the system's
// error, "not a regular file", or its size past kMaxChatFile.
Result<std::string> slurp(const fs::path& path) {
    std::string out;
    auto read = read_file_chunks(path, MissingFile::Error, kMaxChatFile, [&](std::string_view chunk) {
        out.append(chunk);
        return ok();
    });
    if (read) return out;
    // "file.read" {path} is the caller's to say in its own words.
    AnyError error = std::move(read).take_error();
    if (const AnyError* cause = error.cause()) return AnyError(*cause);
    return error;
}

// What tells one version of a file from another without reading it.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
};

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

Result<Chat> read_stored(const json::Value& root) {
    auto obj = TRY(json::ObjectReader::open(root, "struct Stored"));
    Chat chat;
    chat.id = TRY(json::read_uuid(*TRY(obj.require("id"))));
    chat.title = TRY(json::read_string(*TRY(obj.require("title"))));
    chat.created = TRY(json::read_u64(*TRY(obj.require("created"))));
    chat.updated = TRY(json::read_u64(*TRY(obj.require("updated"))));
    if (const json::Value* c = obj.get("connection"); c && !c->is_null()) chat.connection = TRY(json::read_string(*c));
    const json::Value& items = *TRY(obj.require("items"));
    if (!items.is_array()) return json::invalid_type(items, "a sequence");
    for (const auto& item : items.items()) chat.items.push_back(TRY(read_chat_item(item)));
    const json::Value* messages = obj.get("messages");
    if (messages && valid_history(*messages)) {
        chat.messages = json::to_json(*messages);
    } else {
        chat.messages = history_from_items(chat.items);
    }
    return chat;
}

} // namespace

// The heads read so far by file name, each with the stamp of the version
// read (nullopt: that version is no chat file's head).
struct ChatStore::HeadCache {
    struct Entry {
        Stamp stamp;
        std::optional<ChatSummary> head;
    };
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};

ChatStore::ChatStore(fs::path dir) : m_dir(std::move(dir)), m_heads(std::make_shared<HeadCache>()) {}

fs::path ChatStore::file_of(const Uuid& id) const { return m_dir / (id.str() + ".json"); }

std::vector<ChatSummary> ChatStore::list() const {
    std::vector<ChatSummary> rows;
    std::map<std::string, HeadCache::Entry> seen;
    {
        std::error_code ec;
        fs::directory_iterator it(m_dir, ec);
        if (ec) it = fs::directory_iterator();
        std::lock_guard lock(m_heads->mutex);
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& p = it->path();
            if (p.extension() != ".json") continue;
            // stat follows a link, so a link to a FIFO or a device is left
            // out here too; the read checks the file it opened again.
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            Stamp stamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
            std::string name = p.filename().string();
            auto cached = m_heads->entries.find(name);
            if (cached != m_heads->entries.end() && cached->second.stamp == stamp) {
                seen.emplace(name, std::move(cached->second));
                continue;
            }
            HeadCache::Entry entry{stamp, std::nullopt};
            if (static_cast<std::uintmax_t>(st.st_size) <= kMaxChatFile)
                if (auto bytes = slurp(p)) entry.head = read_head(*bytes);
            seen.emplace(std::move(name), std::move(entry));
        }
        // Names gone from the folder leave the cache with this listing.
        m_heads->entries = seen;
    }
    for (auto& [name, entry] : seen)
        if (entry.head) rows.push_back(std::move(*entry.head));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ChatSummary& a, const ChatSummary& b) { return a.updated > b.updated; });
    return rows;
}

Result<Chat> ChatStore::load(const Uuid& id) const {
    fs::path path = file_of(id);
    auto bytes = slurp(path);
    if (!bytes) return UserError("chat.notFound").caused_by(std::move(bytes).take_error());
    auto parsed = [&]() -> Result<Chat> {
        json::Value root = TRY(json::parse(*bytes, json::Positions::On));
        return read_stored(root);
    }();
    if (!parsed) return UserError("file.parse").with("path", path).caused_by(std::move(parsed).take_error());
    return parsed;
}

Result<void> ChatStore::save(Chat& chat) const {
    chat.updated = now_seconds();
    return write_atomic(file_of(chat.id), chat_file_text(chat), TempName::Unique);
}

Result<void> ChatStore::remove(const Uuid& id) const {
    fs::path path = file_of(id);
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok();
    return UserError("file.write").with("path", path).caused_by(AnyError::from_errno(errno));
}

} // namespace qarn::chats
