// Sftp::download and Sftp::upload: files one after another in list order,
// each copied in chunks of 256 KiB that the reader and writer carry as many
// pipelined requests.
//
// A download never harms an existing local file before it is complete: it
// writes a 0600 temporary sibling and renames it over the destination at
// the end; on any failure the temporary file is removed.
#include "sftp/internal.hpp"
#include "runtime/exit_files.hpp"
#include "text/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace qarn::sftp {
namespace {

constexpr std::size_t kChunk = 262144;

// The process's umask, read without changing it (umask() would race).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    }
    return 022;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int reset() {
        int rc = m_fd >= 0 ? ::close(m_fd) : 0;
        m_fd = -1;
        return rc;
    }

  private:
    int m_fd;
};

// Removes the temporary file unless the copy got through.
// A download's temporary: removed when the copy fails, and by an orderly
// end of the process while the copy runs (an ExitFile, as destructors do
// not run then).
struct TempFile {
    std::filesystem::path path;
    runtime::ExitFile on_exit;
    bool keep = false;
    void set(std::filesystem::path p) {
        path = std::move(p);
        on_exit = runtime::ExitFile(path);
    }
    ~TempFile() {
        on_exit.release();
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

Result<void> write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return AnyError::from_errno(w < 0 ? errno : EIO);
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

Result<std::string> open_remote(const Sftp& s, const std::string& path, std::uint32_t flags) {
    return handle_reply(TRY(s.call(wire::kOpen, wire::Writer().str(path).u32(flags).no_attrs().take())));
}

std::string last_segment(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<void> download_one(const Sftp& s, const std::string& remote, const std::filesystem::path& local_dir,
                          const Reporter& report) {
    auto wire = wire_path(remote);
    if (!wire.ok()) return UserError("sftp.open").with("path", remote).caused_by(std::move(wire).take_error());
    const std::string& wire_remote = *wire;
    // The local file takes the server's bytes of the name.
    std::string name = last_segment(wire_remote);
    std::filesystem::path dest = local_dir.empty() ? std::filesystem::path(name) : local_dir / name;
    std::uint64_t total = 0;
    if (auto attrs = stat_path(s, wire_remote); attrs.ok()) total = attrs->size.value_or(0);

    auto handle = open_remote(s, wire_remote, wire::kFxfRead);
    if (!handle.ok()) return UserError("sftp.open").with("path", remote).caused_by(std::move(handle).take_error());
    struct Release {
        const Sftp& s;
        std::string h;
        ~Release() { s.close_handle(h); }
    } release{s, handle.value()};

    std::error_code ec;
    if (name.empty() || std::filesystem::is_directory(dest, ec))
        return UserError("local.create").with("path", dest).caused_by(AnyError::from_errno(EISDIR));
    TempFile temp;
    // Beside the destination, so the rename stays within one file system,
    // and of a fixed length, so a name of NAME_MAX bytes still has one.
    std::string pattern = (dest.parent_path() / ".qarn-download-XXXXXX").string();
    Fd fd(::mkstemp(pattern.data()));
    if (fd.get() < 0) return UserError("local.create").with("path", dest).caused_by(AnyError::from_errno(errno));
    temp.set(pattern);

    report(0, total);
    RemoteReader reader(s, handle.value());
    std::vector<char> buf(kChunk, 0);
    std::uint64_t done = 0;
    for (;;) {
        auto n = reader.read(buf);
        if (!n.ok()) return UserError("sftp.read").with("path", remote).caused_by(std::move(n).take_error());
        if (*n == 0) break;
        auto w = write_all(fd.get(), buf.data(), *n);
        if (!w.ok()) return UserError("local.write").caused_by(std::move(w).take_error());
        done += *n;
        report(done, total);
    }
    // The end of the copy: the file gets its usual mode and is closed (a
    // failure there is the system's error alone), then takes the name.
    ::fchmod(fd.get(), 0666 & ~current_umask());
    if (fd.reset() != 0) return AnyError::from_errno(errno);
    if (::rename(temp.path.c_str(), dest.c_str()) != 0)
        return UserError("local.create").with("path", dest).caused_by(AnyError::from_errno(errno));
    temp.keep = true;
    return {};
}

// The final component of a local path, with a trailing "/" ignored; none
// for "/", "." and "..".
std::optional<std::string> final_component(const std::filesystem::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::string name = last_segment(text);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

Result<void> upload_one(const Sftp& s, const std::filesystem::path& local, std::string_view remote_dir,
                        const Reporter& report) {
    auto name = final_component(local);
    if (!name || !text::valid_utf8(*name)) return UserError("sftp.badName").with("path", local);
    // The name goes as the local file's bytes, after the folder's own.
    auto wire_dir = wire_path(remote_dir);
    if (!wire_dir.ok())
        return UserError("sftp.create").with("path", join(remote_dir, *name)).caused_by(std::move(wire_dir).take_error());
    std::string wire_dest = join(*wire_dir, *name);
    std::string dest = text_path(wire_dest);
    Fd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return UserError("local.open").with("path", local).caused_by(AnyError::from_errno(errno));
    std::uint64_t total = 0;
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0) total = static_cast<std::uint64_t>(st.st_size);

    auto handle = open_remote(s, wire_dest, wire::kFxfWrite | wire::kFxfCreat | wire::kFxfTrunc);
    if (!handle.ok()) return UserError("sftp.create").with("path", dest).caused_by(std::move(handle).take_error());
    bool closed = false;
    struct Release {
        const Sftp& s;
        std::string h;
        bool& closed;
        ~Release() {
            if (!closed) s.close_handle(h);
        }
    } release{s, handle.value(), closed};

    report(0, total);
    RemoteWriter writer(s, handle.value());
    std::vector<char> buf(kChunk, 0);
    std::uint64_t done = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return UserError("local.read").caused_by(AnyError::from_errno(errno));
        if (n == 0) {
            closed = true;
            auto f = writer.finish();
            if (!f.ok()) return UserError("sftp.write").with("path", dest).caused_by(std::move(f).take_error());
            break;
        }
        auto w = writer.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (!w.ok()) return UserError("sftp.write").with("path", dest).caused_by(std::move(w).take_error());
        done += static_cast<std::uint64_t>(n);
        report(done, total);
    }
    return {};
}

} // namespace

Result<void> Sftp::download(const std::vector<std::string>& remote_paths, const std::filesystem::path& local_dir,
                            const ReporterMaker& make_reporter) {
    for (std::size_t i = 0; i < remote_paths.size(); ++i) {
        Reporter report = make_reporter(shown_name(last_segment(remote_paths[i])), i + 1, remote_paths.size());
        TRY(download_one(*this, remote_paths[i], local_dir, report));
    }
    return {};
}

Result<void> Sftp::upload(const std::vector<std::filesystem::path>& local_paths, std::string_view remote_dir,
                          const ReporterMaker& make_reporter) {
    for (std::size_t i = 0; i < local_paths.size(); ++i) {
        auto name = final_component(local_paths[i]);
        Reporter report = make_reporter(name ? text::sanitize_utf8(*name) : std::string(), i + 1, local_paths.size());
        TRY(upload_one(*this, local_paths[i], remote_dir, report));
    }
    return {};
}

namespace {

// One request on the server's bytes of a path; a failure, the path's
// refusal included, is `key` with `path` and the cause.
Result<void> path_call(const Sftp& s, const char* key, std::string_view path, std::uint8_t type,
                       const std::function<std::string(const std::string&)>& body) {
    auto wire = wire_path(path);
    auto r = wire.ok() ? s.call_status(type, body(*wire)) : Result<void>(std::move(wire).take_error());
    if (!r.ok()) return UserError(key).with("path", std::string(path)).caused_by(std::move(r).take_error());
    return {};
}

} // namespace

Result<void> Sftp::create_dir(std::string_view path) {
    return path_call(*this, "sftp.mkdir", path, wire::kMkdir,
                     [](const std::string& p) { return wire::Writer().str(p).no_attrs().take(); });
}

Result<void> Sftp::rename(std::string_view from, std::string_view to) {
    auto target = wire_path(to);
    if (!target.ok())
        return UserError("sftp.rename").with("path", std::string(from)).caused_by(std::move(target).take_error());
    return path_call(*this, "sftp.rename", from, wire::kRename,
                     [&](const std::string& p) { return wire::Writer().str(p).str(*target).take(); });
}

Result<void> Sftp::remove(std::string_view path, IsDir is_dir) {
    bool dir = is_dir == IsDir::Yes;
    return path_call(*this, dir ? "sftp.rmdir" : "sftp.remove", path, dir ? wire::kRmdir : wire::kRemove,
                     [](const std::string& p) { return wire::Writer().str(p).take(); });
}

} // namespace qarn::sftp
