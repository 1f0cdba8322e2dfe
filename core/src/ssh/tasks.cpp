// The channels of a running session besides the jumps and the shell: the
// host monitor and the commands run by exec().
#include "ssh/worker.hpp"

#include "runtime/log.hpp"
#include "text/unicode.hpp"

#include <utility>

namespace qarn::ssh {

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

namespace detail {

ExecReply::~ExecReply() {
    if (m_done) m_done(UserError("ssh.execFailed").caused_by(AnyError::text("the session has ended")));
}

void ExecReply::operator()(Result<ExecOutput> result) {
    if (!m_done) return;
    auto done = std::move(m_done);
    m_done = nullptr;
    done(std::move(result));
}

bool MonitorChan::step() {
    // The reader may give up inside any libssh call below (a request waits
    // for its reply and hands on the data that came with it), so it is
    // looked at here rather than written into the state from the callback.
    if (m_gave_up) m_state = State::Ended;
    switch (m_state) {
    case State::Opening: {
        int rc = open_session();
        if (rc == SSH_AGAIN) return true;
        if (rc != SSH_OK) {
            // A server may allow one session channel per connection (the
            // terminal's): the monitor then stops, and says why in the log.
            ssh_session s = valid() ? ssh_channel_get_session(get()) : nullptr;
            log::write(log::Level::Warn, "qarn_core::monitor",
                       "monitor não iniciado: " + lib::error(s, "canal de sessão").display());
            break;
        }
        m_state = State::Starting;
        [[fallthrough]];
    }
    case State::Starting: {
        int rc = ssh_channel_request_exec(get(), "sh");
        if (rc == SSH_AGAIN) return true;
        if (rc != SSH_OK) break;
        m_script = std::string(monitor::sampling_script());
        std::erase(m_script, '\r');
        m_state = State::Feeding;
        [[fallthrough]];
    }
    case State::Feeding: {
        if (closed() || eof()) break;
        std::uint32_t window = ssh_channel_window_size(get());
        if (!m_script.empty() && window > 0) {
            int n = ssh_channel_write(get(), m_script.data(),
                                      static_cast<std::uint32_t>(std::min<std::size_t>(window, m_script.size())));
            if (n < 0) break;
            m_script.erase(0, static_cast<std::size_t>(n));
        }
        if (!m_script.empty()) return true;
        if (send_eof() != SSH_OK) break;
        m_state = State::Running;
        return true;
    }
    case State::Running:
        if (eof() || closed() || exit_status()) break;
        return true;
    case State::Ended:
        return false;
    }
    m_state = State::Ended;
    return false;
}

void MonitorChan::on_data(std::string_view bytes, bool is_stderr) {
    if (is_stderr || m_gave_up || m_state == State::Ended) return;
    for (auto& sample : m_reader.feed(bytes, monitor::Clock::now())) {
        if (!sample.stats) {
            m_gave_up = true;
            return;
        }
        if (sample.stats->cwd && !m_cwd->is_poisoned()) *m_cwd->lock() = *sample.stats->cwd;
        if (!m_events.send(events::Stats{sample.stats->to_json()})) {
            m_gave_up = true;
            return;
        }
    }
}

void ExecChan::fail(AnyError e) {
    m_state = State::Done;
    m_reply(UserError("ssh.execFailed").caused_by(std::move(e)));
}

bool ExecChan::step(Clock::time_point now) {
    ssh_session s = valid() ? ssh_channel_get_session(get()) : nullptr;
    switch (m_state) {
    case State::Opening: {
        if (!valid()) {
            fail(AnyError::text("libssh could not create a channel"));
            return false;
        }
        int rc = open_session();
        if (rc == SSH_AGAIN) return true;
        if (rc != SSH_OK) {
            fail(lib::error(s, "session channel"));
            return false;
        }
        if (m_stop_wanted) { // stopped before anything ran
            close();
            m_stopped = true;
            finish();
            return false;
        }
        m_state = State::Requesting;
        m_deadline = now + m_limit;
        [[fallthrough]];
    }
    case State::Requesting: {
        int rc = ssh_channel_request_exec(get(), m_line.c_str());
        if (rc == SSH_AGAIN) break;
        if (rc != SSH_OK && !closed()) {
            fail(lib::error(s, "exec request"));
            return false;
        }
        m_state = State::Reading;
        [[fallthrough]];
    }
    case State::Reading:
        if (closed()) {
            finish();
            return false;
        }
        if (m_stop_wanted) {
            m_stopped = true;
            begin_end(now);
            return true;
        }
        break;
    case State::Ending:
        if (closed()) {
            finish();
            return false;
        }
        if (now >= *m_kill_at) {
            ssh_channel_request_send_signal(get(), "KILL");
            close();
            finish();
            return false;
        }
        return true;
    case State::Done:
        return false;
    }
    if (m_deadline && now >= *m_deadline) {
        m_timed_out = true;
        if (m_state == State::Reading) {
            begin_end(now);
            return true;
        }
        // The request is still unanswered, so no signal can follow it yet.
        close();
        finish();
        return false;
    }
    return true;
}

void ExecChan::begin_end(Clock::time_point now) {
    // A server without signal support ignores the request; the close
    // after the grace then ends what it can.
    ssh_channel_request_send_signal(get(), "TERM");
    m_state = State::Ending;
    m_kill_at = now + kStopGrace;
}

std::optional<Clock::time_point> ExecChan::deadline() const {
    if (m_state == State::Ending) return m_kill_at;
    return m_deadline;
}

void ExecChan::abandon() {
    if ((m_state == State::Reading || m_state == State::Ending) && !closed())
        ssh_channel_request_send_signal(get(), "TERM");
    finish();
}

void ExecChan::on_data(std::string_view bytes, bool) {
    std::size_t room = kExecOutputCap - m_buf.size();
    if (bytes.size() > room) m_truncated = true;
    m_buf.append(bytes.substr(0, room));
}

void ExecChan::finish() {
    if (m_state == State::Done) return;
    m_state = State::Done;
    ExecOutput out;
    out.output = text::sanitize_utf8(m_buf);
    if (exit_status() && *exit_status() >= 0) out.exit_status = static_cast<std::uint32_t>(*exit_status());
    out.timed_out = m_timed_out;
    out.truncated = m_truncated;
    out.stopped = m_stopped;
    out.in_login_directory = m_in_login_directory;
    m_reply(std::move(out));
}

} // namespace detail
} // namespace qarn::ssh
