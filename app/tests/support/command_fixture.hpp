// A fixture for command tests through Dispatcher::handle_invoke: the
// application state on a temp data folder (cheapest key derivation, no
// desktop key store), every command family registered, and helpers that
// make connections and put the vault in a given state.
#pragma once

#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "model/model_json.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace qarn::testing {

enum class VaultState { Missing, Locked, Unlocked };
inline const char* vault_state_name(VaultState v) {
    return v == VaultState::Missing ? "missing" : v == VaultState::Locked ? "locked" : "unlocked";
}

inline constexpr const char* kVaultPassword = "password1";

inline Connection make_connection(const char* id, std::string name, Protocol protocol = Protocol::Ssh,
                                  SshAuth auth = SshAuth::password()) {
    Connection c;
    c.id = Uuid::parse(id).value();
    c.name = std::move(name);
    c.protocol = protocol;
    c.host = "h.example";
    c.port = protocol == Protocol::Rdp ? 3389 : 22;
    c.username = "u";
    c.ssh_auth = std::move(auth);
    return c;
}

inline std::string connection_text(const Connection& c) { return json::dump_compact(connection_json(c)); }


class CommandFixture : public ::testing::Test {
protected:
    void SetUp() override { use_state(test_app_state(tmp.path / "data")); }
    void use_state(std::shared_ptr<app::AppState> s) {
        state = std::move(s);
        states = std::make_unique<app::States>();
        states->manage(state);
        dispatcher = std::make_unique<app::Dispatcher>(*states);
        app::register_commands(*dispatcher);
    }

    // A GUI or task command; for a task, pumps the posted reply.
    Replied call(const std::string& cmd, std::string args) {
        ReplyRecorder rec;
        EXPECT_TRUE(dispatcher->handle_invoke(services, cmd, std::move(args), rec.reply())) << cmd;
        if (app::placement(cmd) == app::Runs::Task) {
            EXPECT_TRUE(services.run_posted(++m_posted)) << cmd;
        }
        auto only = rec.only();
        EXPECT_TRUE(only.has_value()) << cmd;
        return only.value_or(Replied{false, ""});
    }
    // A task command whose answer comes later: start_task() returns once it
    // is under way, answered() pumps its reply into `rec` (false: none came
    // within the time).
    void start_task(const std::string& cmd, std::string args, ReplyRecorder& rec) {
        EXPECT_TRUE(dispatcher->handle_invoke(services, cmd, std::move(args), rec.reply())) << cmd;
    }
    bool answered(std::chrono::milliseconds timeout) { return services.run_posted(++m_posted, timeout); }
    // The parsed reply of a successful call.
    nlohmann::json ok_json(const std::string& cmd, std::string args) {
        auto r = call(cmd, std::move(args));
        EXPECT_TRUE(r.ok) << cmd << ": " << r.json;
        return r.ok ? nlohmann::json::parse(r.json) : nlohmann::json();
    }

    void put_vault(VaultState v) {
        if (v == VaultState::Missing) return;
        auto manager = app::lock(state->vault);
        ASSERT_TRUE(manager->create(kVaultPassword, vault::Remember::No).ok());
        if (v == VaultState::Locked) {
            ASSERT_TRUE(manager->lock().ok());
        }
    }
    void set_secret(const char* id, std::string_view secret) {
        auto manager = app::lock(state->vault);
        auto open = manager->unlocked();
        ASSERT_TRUE(open.ok());
        ASSERT_TRUE(open.value()->set(Uuid::parse(id).value(), Secret(secret)).ok());
    }
    void unlock() { ASSERT_TRUE(app::lock(state->vault)->unlock(kVaultPassword, vault::Remember::No).ok()); }
    void relock() { ASSERT_TRUE(app::lock(state->vault)->lock().ok()); }
    std::optional<std::string> saved(const char* id) {
        auto s = state->saved_secret(Uuid::parse(id).value());
        if (!s) return std::nullopt;
        return std::string(s->view());
    }
    void add_connection(const Connection& c) { ASSERT_TRUE(app::lock(state->store)->upsert_connection(c).ok()); }

    TempDir tmp;
    std::shared_ptr<app::AppState> state;
    std::unique_ptr<app::States> states;
    std::unique_ptr<app::Dispatcher> dispatcher;
    FakeServices services;

private:
    int m_posted = 0;
};

// The first part's code of a failure reply, "" for a success.
inline std::string code_of(const Replied& r) {
    if (r.ok) return "";
    auto j = nlohmann::json::parse(r.json, nullptr, false);
    if (!j.is_object() || !j.contains("parts") || j["parts"].empty()) return "text:" + r.json;
    const auto& part = j["parts"][0];
    return part.contains("code") ? part["code"].get<std::string>() : "text:" + r.json;
}

} // namespace qarn::testing
