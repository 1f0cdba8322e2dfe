// The remote-desktop tools: the picture handed to the model, the input
// records of the five actions, and the mapping from picture pixels to
// desktop pixels through the scale of the latest picture.
#include "lib/agent_rdp.hpp"

#include "agent/keys.hpp"
#include "lib/cmd_error.hpp"
#include "rdp/session.hpp"
#include "text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace qarn::app {

namespace {

// Turns one remote-desktop call into input records, queues them on the session and answers with a
// fresh picture. Control runs from rdp_action through key_list, action_input and send_input to
// screenshot, which gets its image from take_picture. The shared state is the scale in the
// session's metadata: screenshot stores it when a picture arrives, and desktop_point divides the
// next call's coordinates by it. Key names are resolved before anything is queued, so an unknown
// name leaves the desktop untouched.
constexpr double kMinScale = 0.01;
constexpr double kMaxCoordinate = 8191;

// Accepts whole and fractional numbers; a missing or non-numeric member counts as 0.
double coordinate(const json::Json& args, const char* key) {
    if (!args.is_object()) return 0;
    auto it = args.find(key);
    return it != args.end() && it->is_number() ? it->get<double>() : 0;
}

// Divides, limits, then drops the fraction: 500 at scale 0.5 becomes 1000, and 100 at 0.75 becomes
// 133. The limits must come before the cast, because converting an out-of-range double to a 16-bit
// integer is undefined.
std::uint16_t to_desktop(double v, double scale) {
    double d = v / scale;
    if (!(d > 0)) return 0; // also NaN
    if (d > kMaxCoordinate) return static_cast<std::uint16_t>(kMaxCoordinate);
    return static_cast<std::uint16_t>(std::trunc(d));
}

} // namespace

DesktopPoint desktop_point(AppState& app, const Uuid& id, const agent::ToolCall& call) {
    double scale = 1.0;
    if (auto meta = session_meta(app, id)) {
        float s = meta->scale;
        // NaN needs its own test, since comparing it with the minimum yields false. Zero and
        // negative scales also end up at 0.01, so the division never meets a zero.
        scale = std::isnan(s) || s < kMinScale ? kMinScale : static_cast<double>(s);
    }
    return {to_desktop(coordinate(call.args, "x"), scale), to_desktop(coordinate(call.args, "y"), scale)};
}

// The codes keep the order of the text, which action_input relies on for pressing and releasing.
// The loop runs at least once, and "a++" is cut into "a" and two empty pieces, each of which is
// looked up too.
Result<std::vector<std::uint16_t>> key_list(const json::Json& args) {
    std::string keys = tool_args::text(args, "keys");
    std::vector<std::uint16_t> codes;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = keys.find('+', start);
        // With no further "+", npos as the length takes the rest of the string. After a trailing
        // "+" start equals the length, which substr still allows.
        std::string_view piece = std::string_view(keys).substr(start, plus == std::string::npos ? plus : plus - start);
        auto code = agent::key_scancode(piece);
        if (!code) return UserError("agent.unknownKey").with("key", text::trim(piece));
        codes.push_back(*code);
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return codes;
}

// For rdp_keys the codes come from the caller, who must have run key_list first; the other actions
// read their arguments here.
std::vector<DesktopInput> action_input(AppState& app, const Uuid& id, const agent::ToolCall& call,
                                       const std::vector<std::uint16_t>& keys) {
    std::vector<DesktopInput> out;
    const std::string& name = call.name;
    if (name == "rdp_type") {
        out.push_back(DesktopInput::typed(tool_args::text(call.args, "text")));
        return out;
    }
    if (name == "rdp_keys") {
        for (auto code : keys)
            out.push_back(DesktopInput::key_event(code, true));
        // Releases run backwards so that modifiers stay down around the last key: ctrl+c gives
        // ctrl down, c down, c up, ctrl up.
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            out.push_back(DesktopInput::key_event(*it, false));
        return out;
    }
    DesktopPoint p = desktop_point(app, id, call);
    // Button and wheel records carry no position, so the move has to come first. For rdp_move it
    // is the whole action.
    out.push_back(DesktopInput::move_to(p.x, p.y));
    if (name == "rdp_click") {
        std::string b = tool_args::text(call.args, "button");
        std::uint8_t button = b == "right" ? 2 : b == "middle" ? 1 : 0;
        bool twice = false;
        if (call.args.is_object())
            if (auto it = call.args.find("double"); it != call.args.end() && it->is_boolean()) twice = it->get<bool>();
        // A double click is press, release, press, release after a single move.
        for (int i = 0; i < (twice ? 2 : 1); ++i) {
            out.push_back(DesktopInput::press(button, true));
            out.push_back(DesktopInput::press(button, false));
        }
    } else if (name == "rdp_scroll") {
        // An amount of -3 gives three records of -120, and 50 is cut to 20 records. A missing or
        // non-integer amount leaves only the move.
        std::int64_t n = std::clamp<std::int64_t>(tool_args::integer(call.args, "amount").value_or(0), -20, 20);
        // One record of one notch each, as a real wheel sends them: servers
        // take a record as one notch whatever its units (xrdp), and the
        // pointer event's field holds at most 255 units anyway.
        for (std::int64_t i = 0; i < (n < 0 ? -n : n); ++i)
            out.push_back(DesktopInput::wheel_by(static_cast<std::int16_t>(n < 0 ? -120 : 120)));
    }
    return out;
}

Result<DesktopPicture> take_picture(rdp::RdpSession& session, std::chrono::milliseconds guard,
                                    runtime::StopSignal* stop) {
    // The callback shares ownership of the slot, so an answer that comes after this function has
    // given up still has somewhere valid to go.
    auto slot = std::make_shared<runtime::Slot<Result<rdp::Screenshot>>>();
    session.screenshot([slot](Result<rdp::Screenshot> r) { slot->put(std::move(r)); });
    Result<rdp::Screenshot> shot = AnyError::text("no answer");
    switch (slot->wait(std::chrono::steady_clock::now() + guard, stop, &shot)) {
    case runtime::SlotWait::Value:
        break;
    case runtime::SlotWait::Stopped:
        return AnyError::text("stopped");
    default:
        // A desktop that does not answer in time is treated as gone.
        return UserError("rdp.connectionLost")
            .caused_by(
                AnyError::text("the desktop sent no picture within " + std::to_string(guard.count() / 1000) + " s"));
    }
    // A value in the slot only means that the session answered; the answer itself may be an error,
    // which is passed on.
    if (!shot) return std::move(shot).take_error();
    rdp::Screenshot& s = shot.value();
    return DesktopPicture{std::string(s.png.begin(), s.png.end()), s.width, s.height, s.scale};
}

void send_input(rdp::RdpSession& session, const std::vector<DesktopInput>& input) {
    std::vector<rdp::RdpInput> records;
    for (const DesktopInput& i : input) {
        switch (i.kind) {
        case DesktopInput::Kind::Move:
            records.emplace_back(rdp::MouseMove{i.x, i.y});
            break;
        case DesktopInput::Kind::Button:
            records.emplace_back(rdp::MouseButton{i.button, i.pressed});
            break;
        case DesktopInput::Kind::Wheel:
            records.emplace_back(rdp::Wheel{true, i.units});
            break;
        case DesktopInput::Kind::Key:
            records.emplace_back(rdp::Key{i.scancode, i.pressed});
            break;
        case DesktopInput::Kind::Text:
            records.emplace_back(rdp::Text{i.text});
            break;
        }
    }
    // The list goes over in one call, in the order it was built.
    session.input(std::move(records));
}

Result<Contents> screenshot(const AgentHandle& h, const Uuid& id, runtime::StopSignal* stop) {
    auto session = TRY(rdp_of(*h.app, id));
    DesktopPicture picture = TRY(take_picture(*session, h.timings.rdp_guard, stop));
    // The picture owns its bytes, so the session handle is no longer needed.
    session.reset();
    {
        auto metas = lock(*h.app->metas);
        // Looks the entry up instead of using the index operator, which would add an entry for a
        // session that closed during the wait.
        if (auto it = metas->find(id); it != metas->end()) it->second.scale = picture.scale;
    }
    return Contents{agent::text_content("Screenshot " + std::to_string(picture.width) + "x" +
                                        std::to_string(picture.height) +
                                        " px. Use these pixel coordinates with the rdp_* tools."),
                    agent::png_content(picture.png)};
}

Result<Contents> rdp_action(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim,
                            runtime::StopSignal* stop) {
    Uuid id = TRY(aimed_session(*h.app, aim));
    std::vector<std::uint16_t> keys;
    if (call.name == "rdp_keys") keys = TRY(key_list(call.args));
    auto session = TRY(rdp_of(*h.app, id));
    send_input(*session, action_input(*h.app, id, call, keys));
    // Dropped so that this call does not keep the session object alive through the pause;
    // screenshot looks the session up again and fails if it has gone.
    session.reset();
    // Gives the desktop time to react before the picture. A stop here does not take back the input
    // already queued.
    if (!runtime::sleep_unless_stopped(h.timings.rdp_settle, stop)) return AnyError::text("stopped");
    Contents shot = TRY(screenshot(h, id, stop));
    Contents out{agent::text_content("Done. Current screen:")};
    for (auto& c : shot)
        out.push_back(std::move(c));
    return out;
}

} // namespace qarn::app
