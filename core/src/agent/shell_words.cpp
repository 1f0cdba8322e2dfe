#include "agent/shell_words.hpp"

#include <algorithm>

namespace qarn::agent {
namespace {

enum class Tok { Word, Redirect, Pipe, And, Or, Semi, Newline };

struct Token {
    Tok kind = Tok::Word;
    ShellWord word; // the word, or a redirection's target
    int fd = -1;
    RedirectOp op = RedirectOp::In;
};

bool blank(char c) { return c == ' ' || c == '\t'; }
bool operator_char(char c) { return c != '\0' && std::string_view("|&;<>()\n").find(c) != std::string_view::npos; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A character of a word as read, with its quoting; or a $NAME expansion.
struct Piece {
    char c = 0;
    bool quoted = false;
    std::string param; // the name of a parameter expansion, when not empty
};

bool is_plain(const Piece& p) { return !p.quoted && p.param.empty(); }
// ASCII only, whatever the process's locale.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool alnum(char c) { return alpha(c) || (c >= '0' && c <= '9'); }
bool login_char(char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; }
// What may stand bare inside a bracket expression without meaning more.
bool bracket_char(char c) {
    return alnum(c) || std::string_view("-!^:._=[").find(c) != std::string_view::npos;
}

void close_quote(std::string& out, bool& open) {
    if (open) out += '\'';
    open = false;
}

void spell_quoted(std::string& out, bool& open, char c) {
    if (c == '\'') {
        close_quote(out, open);
        out += "\\'";
        return;
    }
    if (!open) out += '\'';
    open = true;
    out += c;
}

bool bare_run(std::string_view run) { return run.find_first_not_of(kBareChars) == std::string_view::npos; }

// Literal characters: bare when every one may stand so, else in quotes.
void spell_run(std::string& out, std::string_view run) {
    if (bare_run(run)) {
        out += run;
        return;
    }
    bool open = false;
    for (char c : run)
        spell_quoted(out, open, c);
    close_quote(out, open);
}

// One word being read: its pieces, then its text, spelling and what the
// shell would expand in it.
struct WordBuilder {
    std::vector<Piece> pieces;
    bool any = false; // a character or a pair of quotes was read

    void add(char c, bool quoted) {
        pieces.push_back({c, quoted, {}});
        any = true;
    }
    void add_param(std::string name) {
        pieces.push_back({'$', false, std::move(name)});
        any = true;
    }

    ShellWord finish() {
        ShellWord w;
        std::size_t n = pieces.size();
        std::vector<bool> bare(n, false);
        std::size_t i = 0;
        std::size_t tilde_end = 0; // past the tilde prefix and its "/"
        // A leading "~", alone or with a user name, before "/" or the end.
        if (n && is_plain(pieces[0]) && pieces[0].c == '~') {
            std::size_t j = 1;
            while (j < n && is_plain(pieces[j]) && login_char(pieces[j].c))
                ++j;
            if (j == n || (is_plain(pieces[j]) && pieces[j].c == '/')) {
                if (j < n) ++j; // the "/" that ends the prefix stands bare too
                std::fill(bare.begin(), bare.begin() + static_cast<std::ptrdiff_t>(j), true);
                w.expands = true;
                i = tilde_end = j;
            }
        }
        bool glob_first = false;
        for (; i < n; ++i) {
            const Piece& p = pieces[i];
            if (!p.param.empty()) {
                w.expands = w.parameter = true;
                continue;
            }
            if (!is_plain(p)) continue;
            if (p.c == '*' || p.c == '?') {
                bare[i] = w.expands = true;
                glob_first = glob_first || i == 0;
            } else if (p.c == '[') {
                std::size_t k = i + 2;
                while (k < n && !(is_plain(pieces[k]) && pieces[k].c == ']'))
                    ++k;
                if (k >= n) continue;
                bare[i] = bare[k] = w.expands = true;
                glob_first = glob_first || i == 0;
                for (std::size_t m = i + 1; m < k; ++m)
                    bare[m] = is_plain(pieces[m]) && bracket_char(pieces[m].c);
                i = k;
            }
        }
        std::string run; // literal characters not yet spelled
        auto flush = [&] {
            spell_run(w.spelled, run);
            run.clear();
        };
        for (std::size_t k = 0; k < n; ++k) {
            const Piece& p = pieces[k];
            if (!p.param.empty()) {
                flush();
                w.spelled += "\"${" + p.param + "}\"";
                w.text += "$" + p.param;
                w.reach += '/';
            } else if (bare[k]) {
                flush();
                w.spelled += p.c;
                w.text += p.c;
                if (k >= tilde_end) {
                    w.glob = w.glob || p.c == '*' || p.c == '?' || p.c == '[';
                    w.reach += p.c;
                } else if (k == 0) {
                    w.reach += '/'; // the home folder, whichever it is
                }
            } else {
                run += p.c;
                w.text += p.c;
                w.reach += (p.c == '*' || p.c == '?' || p.c == '[') ? '_' : p.c;
            }
        }
        flush();
        if (w.spelled.empty()) w.spelled = "''";
        w.bounded = w.expands && n && pieces[0].param.empty() && pieces[0].c != '-' && !glob_first;
        return w;
    }
};

// Bytes that, after a byte of 0x80 or more, some locales' multibyte
// characters (GB18030, GBK, Big5, Shift_JIS) take as their second byte,
// and that mean something to the shell: there the shell and a reader of
// bytes would cut the line differently.
bool fusing(std::string_view s, std::size_t at) {
    return at + 1 < s.size() && static_cast<unsigned char>(s[at]) >= 0x80 &&
           std::string_view("@[\\]^`{|}~").find(s[at + 1]) != std::string_view::npos;
}

bool name_start(char c) { return alpha(c) || c == '_'; }
bool name_char(char c) { return alnum(c) || c == '_'; }

class Lexer {
  public:
    explicit Lexer(std::string_view s) : m_s(s) {}

    // False when the line leaves the plain subset; `out` is empty at the end.
    bool next(std::optional<Token>& out) {
        out.reset();
        skip_blanks();
        if (at('#'))
            while (m_i < m_s.size() && m_s[m_i] != '\n')
                ++m_i;
        if (m_i >= m_s.size()) return true;
        char c = m_s[m_i];
        Token t;
        if (digit(c)) {
            std::size_t j = m_i;
            while (j < m_s.size() && digit(m_s[j]))
                ++j;
            if (j < m_s.size() && (m_s[j] == '<' || m_s[j] == '>')) {
                if (j - m_i > 2) return false;
                t.fd = std::stoi(std::string(m_s.substr(m_i, j - m_i)));
                m_i = j;
                return redirect(t, out);
            }
        }
        if (c == '<' || c == '>') return redirect(t, out);
        if (operator_char(c)) return operator_token(c, out);
        WordBuilder b;
        if (!read_word(b)) return false;
        t.word = b.finish();
        out = std::move(t);
        return true;
    }

  private:
    bool at(char c) const { return m_i < m_s.size() && m_s[m_i] == c; }
    bool at(std::size_t k, char c) const { return m_i + k < m_s.size() && m_s[m_i + k] == c; }

    void skip_blanks() {
        for (;;) {
            if (m_i < m_s.size() && blank(m_s[m_i])) {
                ++m_i;
            } else if (at('\\') && at(1, '\n')) {
                m_i += 2;
            } else {
                return;
            }
        }
    }

    bool operator_token(char c, std::optional<Token>& out) {
        Token t;
        if (c == '\n') {
            t.kind = Tok::Newline;
            m_i += 1;
        } else if (c == ';') {
            if (at(1, ';') || at(1, '&')) return false; // case terminators
            t.kind = Tok::Semi;
            m_i += 1;
        } else if (c == '&') {
            if (at(1, '>')) return redirect(t, out);
            if (!at(1, '&')) return false; // a background job
            t.kind = Tok::And;
            m_i += 2;
        } else if (c == '|') {
            if (at(1, '&')) return false;
            t.kind = at(1, '|') ? Tok::Or : Tok::Pipe;
            m_i += t.kind == Tok::Or ? 2 : 1;
        } else {
            return false; // "(" or ")": subshells, functions
        }
        out = std::move(t);
        return true;
    }

    // At "<", ">" or "&>", after an IO number if there was one.
    bool redirect(Token& t, std::optional<Token>& out) {
        t.kind = Tok::Redirect;
        if (at('&')) {
            if (t.fd != -1) return false;
            m_i += 2; // "&>"
            t.op = RedirectOp::Both;
            if (at('>')) {
                t.op = RedirectOp::BothAppend;
                ++m_i;
            }
        } else if (at('<')) {
            if (at(1, '<') || at(1, '>') || at(1, '&')) return false; // here-documents, here-strings, <>, <&
            t.op = RedirectOp::In;
            ++m_i;
        } else {
            if (at(1, '|')) return false;
            t.op = at(1, '>') ? RedirectOp::Append : at(1, '&') ? RedirectOp::Dup : RedirectOp::Out;
            m_i += t.op == RedirectOp::Out ? 1 : 2;
        }
        skip_blanks();
        if (m_i >= m_s.size() || operator_char(m_s[m_i]) || at('#')) return false;
        // Digits right before "<" or ">" are the next redirection's number,
        // which leaves this one without a target ("cat < 2>/dev/null").
        std::size_t j = m_i;
        while (j < m_s.size() && digit(m_s[j])) ++j;
        if (j > m_i && j < m_s.size() && (m_s[j] == '<' || m_s[j] == '>')) return false;
        WordBuilder b;
        if (!read_word(b) || !b.any) return false;
        t.word = b.finish();
        out = std::move(t);
        return true;
    }

    // At "$": a plain $NAME or ${NAME}, not followed by "[" (a subscript
    // in zsh); every other form of "$" leaves the subset.
    bool parameter(WordBuilder& b) {
        std::size_t j = m_i + 1;
        bool braced = j < m_s.size() && m_s[j] == '{';
        if (braced) ++j;
        if (j >= m_s.size() || !name_start(m_s[j])) return false;
        std::size_t start = j;
        while (j < m_s.size() && name_char(m_s[j]))
            ++j;
        std::string name(m_s.substr(start, j - start));
        if (braced) {
            if (j >= m_s.size() || m_s[j] != '}') return false;
            ++j;
        }
        if (j < m_s.size() && m_s[j] == '[') return false;
        b.add_param(std::move(name));
        m_i = j;
        return true;
    }

    bool read_word(WordBuilder& b) {
        while (m_i < m_s.size()) {
            char c = m_s[m_i];
            if (blank(c) || operator_char(c)) break;
            if (fusing(m_s, m_i) || (c == '\\' && fusing(m_s, m_i + 1))) return false;
            if (c == '\'') {
                std::size_t end = m_s.find('\'', m_i + 1);
                if (end == std::string_view::npos) return false;
                std::string_view body = m_s.substr(m_i + 1, end - m_i - 1);
                // A backslash before the closing quote ends the string here,
                // but some login shells (fish) take it as an escaped quote.
                if (!body.empty() && body.back() == '\\') return false;
                for (char q : body)
                    b.add(q, true);
                b.any = true;
                m_i = end + 1;
            } else if (c == '"') {
                if (!double_quoted(b)) return false;
            } else if (c == '\\') {
                if (m_i + 1 >= m_s.size()) return false;
                if (m_s[m_i + 1] != '\n') b.add(m_s[m_i + 1], true);
                m_i += 2;
            } else if (c == '$') {
                if (!parameter(b)) return false;
            } else if (c == '`' || c == '{' || c == '}') {
                return false; // command substitution, brace expansion and groups
            } else {
                b.add(c, false);
                ++m_i;
            }
        }
        return true;
    }

    bool double_quoted(WordBuilder& b) {
        ++m_i;
        b.any = true;
        for (;;) {
            if (m_i >= m_s.size()) return false;
            char c = m_s[m_i];
            if (c == '"') {
                ++m_i;
                return true;
            }
            if (fusing(m_s, m_i) || (c == '\\' && fusing(m_s, m_i + 1))) return false;
            if (c == '$') {
                if (!parameter(b)) return false;
                continue;
            }
            if (c == '`') return false;
            if (c == '\\' && m_i + 1 < m_s.size()) {
                char n = m_s[m_i + 1];
                if (n == '\n') {
                    m_i += 2;
                    continue;
                }
                if (n == '$' || n == '`' || n == '"' || n == '\\') {
                    b.add(n, true);
                    m_i += 2;
                    continue;
                }
            }
            b.add(c, true);
            ++m_i;
        }
    }

    std::string_view m_s;
    std::size_t m_i = 0;
};

// Controls leave the plain subset, and so does a byte of 0x80 or more
// before a digit: GB18030's four-byte characters begin so, and bash in a
// GB18030 locale takes the byte after the pair into the character even
// when it is the quote that the rebuilt line closes the word with
// ("1\xbe0" rebuilt as '1\xbe0' leaves its quote open there).
bool plain_bytes(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
        if (c >= 0x80 && i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9') return false;
    }
    return true;
}

} // namespace

std::string spell_plain(const std::string& fd, const Redirection& r);

std::string spell_literal(std::string_view text) {
    std::string out;
    spell_run(out, text);
    return out.empty() ? "''" : out;
}

std::string spell_word(const SimpleCommand& c, std::size_t i, const std::string& spelled) {
    static constexpr std::string_view kReserved[] = {"case", "do",   "done",     "elif",  "else",  "esac",
                                                     "fi",   "for",  "function", "if",    "in",    "select",
                                                     "then", "time", "until",    "while", "coproc"};
    if (i != 0 || c.words[0].expands || !bare_run(spelled)) return spelled;
    const bool reserved = std::find(std::begin(kReserved), std::end(kReserved), spelled) != std::end(kReserved);
    if (!reserved && spelled.find('=') == std::string::npos) return spelled;
    return "'" + spelled + "'";
}

std::string spell_redirection(const Redirection& r) {
    std::string fd = r.fd == -1 ? "" : std::to_string(r.fd);
    // /dev/null and a stream's number bare, for the reader (dash reads
    // ">&'1'" as a file name); anything else as the word spells itself.
    Redirection plain = r;
    if (!r.target.expands && (r.target.text == "/dev/null" || r.target.text == "1" || r.target.text == "2"))
        plain.target.spelled = r.target.text;
    return spell_plain(fd, plain);
}

std::string spell_plain(const std::string& fd, const Redirection& r) {
    switch (r.op) {
    case RedirectOp::In:
        return fd + "<" + r.target.spelled;
    case RedirectOp::Out:
        return fd + ">" + r.target.spelled;
    case RedirectOp::Append:
        return fd + ">>" + r.target.spelled;
    case RedirectOp::Both:
        return ">" + r.target.spelled + " 2>&1";
    case RedirectOp::BothAppend:
        return ">>" + r.target.spelled + " 2>&1";
    case RedirectOp::Dup:
        return fd + ">&" + r.target.spelled;
    }
    return {};
}

std::optional<std::vector<SimpleCommand>> parse_simple_commands(std::string_view line) {
    if (!plain_bytes(line)) return std::nullopt;
    Lexer lexer(line);
    std::vector<SimpleCommand> out;
    std::optional<SimpleCommand> current;
    bool need_command = false; // after "|", "&&" or "||"
    bool after_both = false;   // after "&>" in this command
    for (;;) {
        std::optional<Token> t;
        if (!lexer.next(t)) return std::nullopt;
        if (!t) break;
        switch (t->kind) {
        case Tok::Word:
            // sh reads "a &>f b" as "a &" and ">f b": another command.
            if (after_both) return std::nullopt;
            if (!current) current.emplace();
            current->words.push_back(std::move(t->word));
            break;
        case Tok::Redirect:
            if (!current) current.emplace();
            after_both = after_both || t->op == RedirectOp::Both || t->op == RedirectOp::BothAppend;
            current->redirections.push_back({t->fd, t->op, std::move(t->word)});
            break;
        case Tok::Newline:
            if (need_command && !current) break; // a line break may follow "|", "&&", "||"
            [[fallthrough]];
        case Tok::Semi:
        case Tok::Pipe:
        case Tok::And:
        case Tok::Or:
            if (!current) {
                if (t->kind == Tok::Newline) break; // empty lines
                return std::nullopt;                // a separator with no command before it
            }
            current->join = t->kind == Tok::Pipe  ? Join::Pipe
                            : t->kind == Tok::And ? Join::And
                            : t->kind == Tok::Or  ? Join::Or
                                                  : Join::Sequence;
            out.push_back(std::move(*current));
            current.reset();
            after_both = false;
            need_command = t->kind == Tok::Pipe || t->kind == Tok::And || t->kind == Tok::Or;
            break;
        }
    }
    if (need_command && !current) return std::nullopt;
    if (current) out.push_back(std::move(*current));
    if (!out.empty()) out.back().join = Join::End;
    return out;
}

} // namespace qarn::agent
