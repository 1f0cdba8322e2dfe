// The assistant's chat list over 5 chats of 40 MB each (screenshots in
// their histories, 200 MB in all): the first listing, which reads every
// file, the later ones, which read only what changed, and beside them a
// listing by a store that has read nothing yet, as every listing was
// before (aim for the later ones: under 50 ms).
//
//   build/bench/chat_list_bench
#include "chats/chat.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChats = 5;
constexpr std::size_t kChatBytes = 40u << 20;

double ms_of(const std::function<void()>& run) {
    auto t0 = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    char pattern[] = "/tmp/qarn-chat-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = fs::path(pattern) / "copilot-chats";
    qarn::chats::ChatStore writer(dir);
    for (int i = 0; i < kChats; ++i) {
        auto chat = qarn::chats::Chat::make("look at the desktop " + std::to_string(i), std::nullopt);
        chat.items.push_back(qarn::chats::UserItem{"look at the desktop"});
        qarn::json::Json image = qarn::json::Json::object();
        image["type"] = "image";
        image["data"] = std::string(kChatBytes, 'A'); // Base64 of a screenshot
        qarn::json::Json message = qarn::json::Json::object();
        message["role"] = "user";
        message["content"] = qarn::json::Json::array({image});
        chat.messages = qarn::json::Json::array({message});
        if (!writer.save(chat).ok()) return 1;
    }

    qarn::chats::ChatStore store(dir);
    std::size_t rows = 0;
    const double first = ms_of([&] { rows = store.list().size(); });
    std::vector<double> later, fresh;
    for (int i = 0; i < 20; ++i)
        later.push_back(ms_of([&] { rows = std::min(rows, store.list().size()); }));
    for (int i = 0; i < 3; ++i)
        fresh.push_back(ms_of([&] { rows = std::min(rows, qarn::chats::ChatStore(dir).list().size()); }));

    const double later_ms = median(later), fresh_ms = median(fresh);
    std::printf("chats listed: %zu of %d (%zu MiB in all)\n", rows, kChats, kChats * (kChatBytes >> 20));
    std::printf("first listing:              %9.2f ms\n", first);
    std::printf("later listing (median/20):  %9.3f ms   aim < 50 ms\n", later_ms);
    std::printf("store that read nothing:    %9.2f ms (median/3)\n", fresh_ms);
    std::printf("ratio nothing-read / later: %9.1f x\n", fresh_ms / later_ms);
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return rows == kChats ? 0 : 1;
}
