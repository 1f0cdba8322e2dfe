// Shared helpers of the SSH suites: an in-memory known-hosts store, an event
// collector that waits on conditions, and hops for the sshd fixture.
#pragma once

#include "runtime/guarded.hpp"
#include "ssh/session.hpp"
#include "sshd/sshd.hpp"
#include "sshd/suite_sshd.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarn::test {

// A real known-hosts store in a temp folder.
struct TestKnownHosts {
    TempDir dir;
    Shared<KnownHosts> store = make_shared_guarded<KnownHosts>(dir.path / "known_hosts.json");

    // Marks the lock poisoned the way a failing holder does.
    void poison() {
        try {
            auto guard = store->lock();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    }
    // Saving fails: a non-empty folder stands where the file should be.
    void block_writes() { std::filesystem::create_directories(dir.path / "known_hosts.json" / "inside"); }
    std::string entry(std::uint16_t port) {
        auto g = store->lock();
        auto it = g->entries().find(known_hosts::key("127.0.0.1", port));
        return it == g->entries().end() ? std::string() : it->second;
    }
};

// Collects a session's events and waits for conditions on them.
class Events {
  public:
    Events() {
        auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
        sender = std::move(tx);
        m_rx.emplace(std::move(rx));
    }
    ssh::EventSender sender;
    std::vector<events::SessionEvent> all;
    std::string output; // every Output joined

    // Pulls events until pred() holds or the time is up.
    template <class Pred> bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            auto p = m_rx->pop_until(deadline);
            if (p.status != runtime::Wait::Item) return pred();
            if (auto* o = std::get_if<events::Output>(&*p.item)) output += o->bytes;
            all.push_back(std::move(*p.item));
        }
        return true;
    }
    // Takes whatever is queued now.
    void drain() {
        wait([] { return false; }, std::chrono::milliseconds(0));
    }
    bool wait_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::size_t from = 0; // only the new tail is searched
        return wait(
            [&] {
                if (output.find(text, from) != std::string::npos) return true;
                from = output.size() >= text.size() ? output.size() - text.size() : 0;
                return false;
            },
            limit);
    }
    const events::Closed* closed() const { return all.empty() ? nullptr : std::get_if<events::Closed>(&all.back()); }
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        return wait([&] { return closed() != nullptr; }, limit);
    }
    std::vector<Part> notices() const {
        std::vector<Part> out;
        for (const auto& e : all) {
            if (auto* n = std::get_if<events::Notice>(&e)) out.push_back(n->part);
        }
        return out;
    }

  private:
    std::optional<runtime::Receiver<events::SessionEvent>> m_rx;
};

inline ssh::SshHop hop_to(const Sshd& d, SshCredential cred) {
    return ssh::SshHop{"127.0.0.1", d.port(), d.login(), std::move(cred)};
}
inline ssh::SshHop password_hop(const Sshd& d) { return hop_to(d, SshCredential::password(Sshd::password())); }

// Codes and texts of an error's parts, outermost first: "code{k=v,...}" or the text.
inline std::vector<std::string> part_names(const std::vector<Part>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.push_back(p.kind == Part::Kind::Coded ? p.code : "text:" + p.text);
    return out;
}

} // namespace qarn::test
