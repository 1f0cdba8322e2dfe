// What only test builds carry: WebKit automation (WebKitWebDriver drives the
// real window), a scripted dialog responder and test builtins. Release
// builds compile the stubs below and contain none of it.
#pragma once

#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace qarn::shell {

class Shell;

#ifdef QARN_TEST_BUILD
inline constexpr bool kTestBuild = true;
// True when the process was started with --automation (by WebKitWebDriver).
bool automation_requested();
// Allows automation on context; a session drives the main window's view.
void enable_automation(WebKitWebContext* context, Shell& shell);
// With QARN_TEST_DIALOGS=<file>: records the dialog request in <file>.log
// and answers with the next line of <file> (JSON; no line left: cancelled),
// so no native dialog is shown. Messages and "openUrl" (the opener) take no
// answer line: they are only recorded, and nothing is shown or opened.
// Without the variable: nothing.
std::optional<std::string> scripted_dialog(std::string_view dialog, const std::string& args);
// "shell:test.*" builtins; false when cmd is none of them.
bool serve_test_builtin(Shell& shell, const std::string& cmd, const std::string& args, Reply& reply);
#else
inline constexpr bool kTestBuild = false;
inline bool automation_requested() { return false; }
inline void enable_automation(WebKitWebContext*, Shell&) {}
inline std::optional<std::string> scripted_dialog(std::string_view, const std::string&) { return std::nullopt; }
inline bool serve_test_builtin(Shell&, const std::string&, const std::string&, Reply&) { return false; }
#endif

} // namespace qarn::shell
