/*
 * Fetches the update feed, takes the version text out of its JSON and compares it with the running
 * version. check_for_update drives the steps in order: feed_url, the GET, read_feed_version, then
 * status, and the first failure ends the check. The feed's text is untrusted input, so it reaches
 * a reader only through quoted, in an error, or through shown_version, in the result. No state is
 * kept between checks.
 */
#include "lib/update_check.hpp"

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace qarn::app {
namespace {

constexpr std::string_view kBuiltInFeed = "https://www.qarnvale.com/downloads/updates/qarnvale/latest.json";

// Digits only, so signs, blanks and an empty part are refused. A number past 64 bits, such as
// 18446744073709551616, makes from_chars report an error and is refused too, not wrapped.
std::optional<std::uint64_t> parse_number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool shown_escaped(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff;
}

// The text between double quotes, with quotes, backslashes and invisible
// characters escaped, so a feed cannot hide what it sent.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        // decode_one moves i past the character, which is the loop's only step forward; start
        // keeps where it began, so an ordinary character is copied with its original bytes.
        char32_t c = text::decode_one(s, i);
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (shown_escaped(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else out.append(s.substr(start, i - start));
    }
    return out + "\"";
}

bool label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// What the notice may show of the feed's text: the numbers as parsed, and
// the pre-release label ("rc.1" of "v1.2.3-rc.1+b7") only when it is made
// of at most kMaxLabel ASCII letters, digits, dots and hyphens. Anything else the feed wrote
// there (spaces, sentences, invisible or bidirectional characters) is left
// out, so a feed cannot put words of its own into the status bar.
constexpr std::size_t kMaxLabel = 32;

std::string shown_version(std::string_view feed_version, const Version& v) {
    std::string out = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' + std::to_string(v.patch);
    std::string_view t = text::trim(feed_version);
    std::size_t cut = t.find_first_of("-+");
    // When "+" comes first, a later hyphen belongs to the build part: "1.2+b-7" is shown as
    // "1.2.0".
    if (cut == std::string_view::npos || t[cut] != '-') return out;
    std::string_view label = t.substr(cut + 1);
    label = label.substr(0, label.find('+'));
    if (!label.empty() && label.size() <= kMaxLabel && std::all_of(label.begin(), label.end(), label_char)) out.append("-").append(label);
    return out;
}

} // namespace

std::string update_status_json(const UpdateStatus& s) {
    json::Json j = json::Json::object();
    j["current"] = s.current;
    j["latest"] = s.latest;
    j["available"] = s.available;
    return json::dump_compact(j);
}

std::optional<Version> parse_version(std::string_view text) {
    std::string_view t = text::trim(text);
    while (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
    // The label is dropped before comparing, so "1.2.3-rc.1" and "1.2.3" parse to equal versions.
    t = t.substr(0, t.find_first_of("-+"));
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    for (;;) {
        std::size_t dot = t.find('.');
        if (count == 3) return std::nullopt;
        auto number = parse_number(t.substr(0, dot));
        if (!number) return std::nullopt;
        parts[count++] = *number;
        if (dot == std::string_view::npos) break;
        t.remove_prefix(dot + 1);
    }
    return Version{parts[0], parts[1], parts[2]};
}

Result<UpdateStatus> status(std::string_view current, std::string_view feed_version) {
    auto latest = parse_version(feed_version);
    if (!latest) return AnyError::text("invalid version in the update feed: " + quoted(feed_version));
    auto running = parse_version(current);
    // Parts compare as numbers from major to patch, so 1.10.0 is newer than 1.9.9. The test of
    // running comes first because it may be empty.
    return UpdateStatus{std::string(current), shown_version(feed_version, *latest), running && *latest > *running};
}

std::string feed_url() {
    if (const char* env = std::getenv("QARN_UPDATE_FEED")) {
        std::string_view v = text::trim(env);
        if (v.starts_with("https://")) return std::string(v);
    }
    return std::string(kBuiltInFeed);
}

Result<std::string> read_feed_version(std::string_view body, const std::string& url) {
    // Gives each failure below the same outer text with the URL and keeps the specific error as
    // its cause.
    auto decoding = [&](AnyError cause) {
        return AnyError::text("error decoding response body for url (" + url + ")", std::move(cause));
    };
    auto doc = json::parse(body, json::Positions::On);
    if (!doc) return decoding(std::move(doc).take_error());
    auto feed = json::ObjectReader::open(doc.value(), "struct Feed");
    if (!feed) return decoding(std::move(feed).take_error());
    auto member = feed.value().require("version");
    if (!member) return decoding(std::move(member).take_error());
    auto version = json::read_string(*member.value());
    if (!version) return decoding(std::move(version).take_error());
    return std::move(version).take();
}

Result<UpdateStatus> check_for_update(std::string_view current, const UpdateSettings& settings) {
    const std::string url = feed_url();
    HttpsResponse response = TRY(https_get(url, settings.https));
    // Other statuses go on to the reader, where a body that is not the expected JSON fails as a
    // decoding error.
    if (response.status >= 400 && response.status <= 599)
        return AnyError::text("HTTP status " + std::to_string(response.status) + " for url (" + url + ")");
    std::string version = TRY(read_feed_version(response.body, url));
    return status(current, version);
}

} // namespace qarn::app
