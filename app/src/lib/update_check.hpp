// The update check: the feed's version compared with the running one.
#pragma once

#include "error/result.hpp"
#include "lib/https_get.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::app {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};

struct UpdateStatus {
    std::string current;
    std::string latest;
    bool available = false;
};
// {"current","latest","available"}.
std::string update_status_json(const UpdateStatus& s);

// Trimmed; leading "v"/"V"s dropped; cut at the first "-" or "+"; one to
// three dot-separated u64 numbers (missing ones are 0). Else nothing.
std::optional<Version> parse_version(std::string_view text);
// Fails with the text "invalid version in the update feed: " and the
// quoted feed text when the feed's version does not parse; a running
// version that does not parse gives `available` false. `latest` is the
// feed's version as parsed, "major.minor.patch", with "-" and its
// pre-release label when that holds only ASCII letters, digits, dots and
// hyphens; never any other text of the feed.
Result<UpdateStatus> status(std::string_view current, std::string_view feed_version);
// $QARN_UPDATE_FEED trimmed when it begins with "https://", else the
// built-in feed.
std::string feed_url();
// The version member of a feed document (strict JSON, an object whose
// "version" is a string).
Result<std::string> read_feed_version(std::string_view body, const std::string& url);

// What a check may be given besides the defaults; tests inject their own
// trust anchor and short time-outs through a managed state of this type.
struct UpdateSettings {
    HttpsOptions https;
};

// GET the feed, refuse statuses 400 to 599, read it and compare. Blocks.
Result<UpdateStatus> check_for_update(std::string_view current, const UpdateSettings& settings);

} // namespace qarn::app
