// Small helpers shared by the core tests: temp folders, error texts and
// the process's threads.
#pragma once

#include "error/result.hpp"
#include "text/uuid.hpp"

#include <cstdio>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::test {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qarn-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// The file's bytes, empty when it cannot be read. A file of /proc whose
// process ends during the read fails with ESRCH, which libstdc++ throws
// from the stream buffer: that too reads as empty.
inline std::string slurp(const std::filesystem::path& p) {
    try {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    } catch (const std::exception&) {
        return {};
    }
}

inline void spit(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// "<ok>", or the outermost link's text form.
template <class T> std::string outcome(const Result<T>& r) {
    return r.ok() ? std::string("<ok>") : r.error().display();
}

// Every link's text joined with " <- ", outermost first.
inline std::string chain_text(const AnyError& e) {
    std::string out;
    for (const AnyError* link : e.chain()) {
        if (!out.empty()) out += " <- ";
        out += link->display();
    }
    return out;
}

// A readable fixed id: n in the last group of a version 4 UUID.
inline Uuid test_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return *Uuid::parse(buf);
}

// The names of this process's threads as the kernel lists them, one a thread.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name = slurp(e.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out.push_back(std::move(name));
    }
    return out;
}

} // namespace qarn::test
