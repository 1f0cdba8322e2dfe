// The test executable (qarn-app-testing): the program as released, plus
// what the window suites inject through the environment. The release
// executable is built from main.cpp and never reads these variables.
#include "lib/app.hpp"
#include "lib/states.hpp"
#include "lib/update_check.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>

namespace {

// QARN_TEST_UPDATE_CA=<file>: the update check trusts this CA (made by the
// test) instead of the system's, with short time-outs, so a window test can
// serve its own feed on 127.0.0.1.
qarn::Result<void> test_states(qarn::app::States& states) {
    const char* ca = std::getenv("QARN_TEST_UPDATE_CA");
    if (!ca || !*ca) return qarn::ok();
    auto settings = std::make_shared<qarn::app::UpdateSettings>();
    settings->https.ca_file = ca;
    settings->https.connect_timeout = std::chrono::milliseconds(5000);
    settings->https.total_timeout = std::chrono::milliseconds(5000);
    states.manage(std::move(settings));
    return qarn::ok();
}

} // namespace

int main() { return qarn::app::run(test_states); }
