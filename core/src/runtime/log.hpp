// The diagnostic log: one formatted line per event on standard output
// (time stamp, level, module, message), filtered by directives.
//
// Directives come from a comma-separated text: a level alone ("warn") sets
// the default, "module::path=level" sets the level of that module and of
// every module below it (the longest matching path wins). Directives that
// do not parse are ignored; with no valid level directive only errors are
// written. Modules are Rust-style paths such as "qarn_app_lib::tools".
// Texts of the log are Portuguese. Every function is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };
enum class Color { Auto, Never };

class Filter {
public:
    static Filter parse(std::string_view directives);
    // The most verbose level written for this module.
    Level threshold(std::string_view module) const;
    bool enabled(Level level, std::string_view module) const { return level >= threshold(module); }

private:
    Level m_default = Level::Error;
    std::vector<std::pair<std::string, Level>> m_modules;
};

// Installs the process's log on standard output (also as spdlog's default
// logger, module "qarn", for code that calls spdlog directly). False, with
// nothing changed, when a log is already installed.
bool install(Filter filter, Color color);
// Writes one event when the installed filter lets it through; before
// install() nothing is written.
void write(Level level, std::string_view module, std::string_view message);
bool enabled(Level level, std::string_view module);

inline void warn(std::string_view module, std::string_view message) { write(Level::Warn, module, message); }
inline void error(std::string_view module, std::string_view message) { write(Level::Error, module, message); }
inline void info(std::string_view module, std::string_view message) { write(Level::Info, module, message); }

} // namespace qarn::log
