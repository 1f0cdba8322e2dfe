// Sftp::list: REALPATH, the whole directory read, one STAT per link.
#include "sftp/internal.hpp"
#include "text/unicode.hpp"

#include <algorithm>

namespace qarn::sftp {
namespace {

// Directory replies in a row that bring no entry before the read is given up.
constexpr unsigned kMaxEmptyReplies = 16;

// Turns the path into the server's own form of it, kept in the server's bytes for later requests.
// A success status is an error here too, since it carries no path. Only the first name of the
// reply is read.
Result<std::string> realpath(const Sftp& s, std::string_view path) {
    Packet reply = TRY(s.call(wire::kRealpath, wire::Writer().str(path).take()));
    if (reply.type == wire::kStatus) {
        if (auto e = wire::status_error(reply.body)) return *e;
        return wire::protocol_error("no name");
    }
    if (reply.type != wire::kName) return wire::protocol_error("expected a name");
    wire::Reader r(reply.body);
    std::uint32_t count = TRY(r.u32());
    if (count == 0) return AnyError::text("the server named no path");
    return std::string(TRY(r.str()));
}

Result<std::string> handle_of(const Packet& reply) {
    if (reply.type == wire::kStatus) {
        if (auto e = wire::status_error(reply.body)) return *e;
        return wire::protocol_error("no handle");
    }
    if (reply.type != wire::kHandle) return wire::protocol_error("expected a handle");
    wire::Reader r(reply.body);
    auto h = TRY(r.str());
    // The SFTP protocol limits handles to 256 bytes.
    if (h.size() > 256) return wire::protocol_error("handle too long");
    return std::string(h);
}

Result<std::vector<RawEntry>> read_dir(const Sftp& s, const std::string& dir) {
    std::string handle = TRY(handle_of(TRY(s.call(wire::kOpendir, wire::Writer().str(dir).take()))));
    std::vector<RawEntry> out;
    std::size_t bytes = 0;
    unsigned empty = 0;
    // The lambda catches every early return of the loop, those inside TRY included, so that the
    // handle is closed below whether the read succeeded or failed.
    auto result = [&]() -> Result<void> {
        for (;;) {
            Packet reply = TRY(s.call(wire::kReaddir, wire::Writer().str(handle).take()));
            if (reply.type == wire::kStatus) {
                // End of file is how a complete listing ends, so it is tested before status_error
                // gets to judge the reply.
                if (wire::status_code(reply.body) == wire::kEof) return {};
                if (auto e = wire::status_error(reply.body)) return *e;
                return wire::protocol_error("empty status");
            }
            if (reply.type != wire::kName) return wire::protocol_error("expected names");
            bool added = TRY(add_dir_names(reply.body, dir, out, bytes));
            // A server that keeps answering without entries would keep the read going for ever.
            empty = added ? 0 : empty + 1;
            // Only an unbroken run counts: after 15 empty replies, one entry sets the count back
            // to 0. A reply holding just "." and ".." counts as empty.
            if (empty >= kMaxEmptyReplies)
                return AnyError::text("the server answered " + std::to_string(kMaxEmptyReplies) +
                                      " directory reads in a row with no entry");
        }
    }();
    s.close_handle(handle);
    if (!result.ok()) return std::move(result).take_error();
    return out;
}

Result<wire::Attrs> stat(const Sftp& s, std::string_view path) {
    Packet reply = TRY(s.call(wire::kStat, wire::Writer().str(path).take()));
    if (reply.type == wire::kStatus) {
        if (auto e = wire::status_error(reply.body)) return *e;
        return wire::protocol_error("no attributes");
    }
    if (reply.type != wire::kAttrs) return wire::protocol_error("expected attributes");
    wire::Reader r(reply.body);
    return r.attrs();
}

} // namespace

// On failure the entries added so far stay in out, and read_dir then drops them all. bytes must be
// carried from one reply to the next, as the limit is for the whole folder.
Result<bool> add_dir_names(std::string_view body, std::string_view dir, std::vector<RawEntry>& out,
                           std::size_t& bytes) {
    wire::Reader r(body);
    // The 12 bytes are two string lengths and the attribute flags, 4 bytes each: with 120 bytes
    // left, a count of 11 is refused before the loop starts.
    std::uint32_t count = TRY(r.u32());
    // Every name takes at least 12 bytes, so the count is bounded by the reply.
    if (count > r.left() / 12 || out.size() + count > kMaxEntries)
        return AnyError::text("the folder has more than " + std::to_string(kMaxEntries) + " entries");
    bool added = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        RawEntry e;
        e.name = std::string(TRY(r.str()));
        // Unused, but it must be read to reach the attributes behind it.
        TRY(r.str()); // long name
        e.attrs = TRY(r.attrs());
        if (e.name == "." || e.name == "..") continue; // never listed
        // For "a.txt" in "/srv" this adds 2 * 5 + 4 + 1 = 15: 5 bytes for the name and 10 for
        // "/srv/a.txt".
        bytes += 2 * e.name.size() + dir.size() + 1;
        if (bytes > kMaxBytes)
            return AnyError::text("the folder's names take more than " + std::to_string(kMaxBytes >> 20) + " MiB");
        out.push_back(std::move(e));
        added = true;
    }
    return added;
}

Result<wire::Attrs> stat_path(const Sftp& s, std::string_view wire_path) { return stat(s, wire_path); }
Result<std::string> handle_reply(const Packet& reply) { return handle_of(reply); }

// Lower-cased keys are made once per entry instead of in each comparison. They stay in the
// original positions, so keys and entries share an index throughout the sort.
void sort_entries(std::vector<RemoteEntry>& entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(text::to_lower(e.name));
    // The sort moves indices, not names. std::string's < compares as
    // unsigned bytes, a prefix first.
    std::vector<std::uint32_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    // A directory "zoo" comes before a file "abc". "README" and "Readme" have equal keys and keep
    // the order the server gave them.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        bool da = entries[a].is_dir, db = entries[b].is_dir;
        if (da != db) return da;
        return keys[a] < keys[b];
    });
    std::vector<RemoteEntry> sorted;
    sorted.reserve(entries.size());
    for (std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

// Failures up to the resolved path are reported as "sftp.open" with the path as the caller gave
// it; later ones as "sftp.list" with the resolved path. Blocks for each request, so a folder with
// many links takes one more round trip per link.
Result<Listing> Sftp::list(std::string_view path) {
    // An empty path becomes ".", which the server resolves to the directory it starts in.
    auto wanted = path.empty() ? Result<std::string>(std::string(".")) : wire_path(path);
    if (!wanted.ok()) return UserError("sftp.open").with("path", std::string(path)).caused_by(std::move(wanted).take_error());
    auto canonical = realpath(*this, *wanted);
    if (!canonical.ok())
        return UserError("sftp.open").with("path", std::string(path)).caused_by(std::move(canonical).take_error());
    // dir keeps the server's bytes and is what requests are built from. The text form in
    // listing.path is for display, as a name that isn't valid UTF-8 would not survive the
    // conversion.
    std::string dir = std::move(canonical).take();
    Listing listing;
    listing.path = text_path(dir);
    auto raw = read_dir(*this, dir);
    if (!raw.ok()) return UserError("sftp.list").with("path", listing.path).caused_by(std::move(raw).take_error());
    listing.entries.reserve(raw->size());
    for (auto& e : *raw) {
        RemoteEntry entry;
        entry.name = text::sanitize_utf8(e.name);
        entry.path = text_path(join(dir, e.name));
        entry.is_link = e.attrs.is_link();
        wire::Attrs shown = e.attrs;
        // A link takes its kind and size from its target, so a link to a folder sorts among the
        // directories. When the target can't be read, as with a dangling link, the link's own
        // attributes stand in and the listing goes on.
        if (entry.is_link) {
            auto target = stat(*this, join(dir, e.name));
            if (target.ok()) shown = target.value();
        }
        entry.is_dir = shown.is_dir();
        entry.size = shown.size.value_or(0);
        // Time and mode come from the directory entry itself, even where the size is the target's.
        entry.modified = e.attrs.mtime;
        entry.mode = e.attrs.permissions;
        listing.entries.push_back(std::move(entry));
    }
    sort_entries(listing.entries);
    return listing;
}

} // namespace qarn::sftp
