/*
 * Turns directive text into a Filter and writes the events that pass it to standard output through
 * spdlog. install() builds the filter and its logger as one object and publishes it through an
 * atomic pointer. enabled() and write() read that pointer without a lock, so the object must not
 * change once it is published. While the pointer is null, both treat every event as filtered out.
 */
#include "runtime/log.hpp"

#include "text/unicode.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace qarn::log {
namespace {

// nullopt lets the parser skip an unknown word instead of taking it for a level.
std::optional<Level> parse_level(std::string_view s) {
    const std::string l = text::to_lower(text::trim(s));
    if (l == "trace") return Level::Trace;
    if (l == "debug") return Level::Debug;
    if (l == "info") return Level::Info;
    if (l == "warn" || l == "warning") return Level::Warn;
    if (l == "error") return Level::Error;
    if (l == "off") return Level::Off;
    return std::nullopt;
}

bool valid_module(std::string_view m) {
    if (m.empty()) return false;
    // The cast is needed because isalnum is undefined for negative values, which non-ASCII bytes
    // have where char is signed.
    for (char c : m)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
    return true;
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view path, std::string_view module) {
    // A module shorter than the path fails here, so the substr below never starts past its end.
    if (module.substr(0, path.size()) != path) return false;
    return module.size() == path.size() || module.substr(path.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::off;
}

struct Installed {
    Filter filter;
    std::shared_ptr<spdlog::logger> logger;
};

// Set once and never replaced or freed, so readers may go on using the raw pointer.
std::atomic<Installed*> g_log{nullptr};
std::mutex g_install_mutex;

} // namespace

Filter Filter::parse(std::string_view directives) {
    Filter f;
    std::size_t start = 0;
    // With "warn,a=debug" (12 characters) start goes 0, 5, 13 and the loop ends; empty text makes
    // one pass that is skipped as an empty directive.
    while (start <= directives.size()) {
        std::size_t end = directives.find(',', start);
        if (end == std::string_view::npos) end = directives.size();
        std::string_view d = text::trim(directives.substr(start, end - start));
        start = end + 1;
        if (d.empty()) continue;
        std::size_t eq = d.find('=');
        if (eq == std::string_view::npos) {
            // A later bare level replaces an earlier one: "warn,info" leaves Info.
            if (auto l = parse_level(d)) f.m_default = *l;
            continue;
        }
        std::string_view module = text::trim(d.substr(0, eq));
        auto l = parse_level(d.substr(eq + 1));
        if (l && valid_module(module)) f.m_modules.emplace_back(std::string(module), *l);
    }
    return f;
}

Level Filter::threshold(std::string_view module) const {
    Level level = m_default;
    std::size_t best = 0;
    for (const auto& [path, l] : m_modules) {
        // With "a=warn,a::b=debug", module "a::b::c" gets Debug (length 4 beats 1) and "a::x" gets
        // Warn. The >= lets the later of two equal paths win.
        if (covers(path, module) && path.size() >= best) {
            best = path.size();
            level = l;
        }
    }
    return level;
}

bool install(Filter filter, Color color) {
    // Held to the end, so two concurrent calls cannot both find the pointer null.
    std::lock_guard lock(g_install_mutex);
    if (g_log.load()) return false;
    const auto mode = color == Color::Never ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    // Formatters belong to sinks, so each logger gets its own stdout sink
    // (the console sinks share one mutex, lines never interleave).
    auto logger = std::make_shared<spdlog::logger>("qarn", std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode));
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace); // filtering is ours, per module
    // Flushes after each event, so written lines are not lost when the process ends without
    // running destructors.
    logger->flush_on(spdlog::level::trace);
    // Code that calls spdlog directly lands on the same sink under the
    // module "qarn", filtered by that module's level.
    auto fallback = std::make_shared<spdlog::logger>("qarn", std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode));
    fallback->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
    // Must be read before the filter is moved into Installed below.
    fallback->set_level(to_spdlog(filter.threshold("qarn")));
    fallback->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(std::move(fallback));
    // Leaked on purpose: threads may log while statics are destroyed.
    g_log.store(new Installed{std::move(filter), std::move(logger)});
    return true;
}

bool enabled(Level level, std::string_view module) {
    const Installed* l = g_log.load();
    // Off needs its own test: as the highest level it would pass every threshold.
    return l && level != Level::Off && l->filter.enabled(level, module);
}

void write(Level level, std::string_view module, std::string_view message) {
    if (!enabled(level, module)) return;
    // The message is an argument, not the format string, so braces in it are printed as they
    // stand.
    g_log.load()->logger->log(to_spdlog(level), "{}: {}", module, message);
}

} // namespace qarn::log
