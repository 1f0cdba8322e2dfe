#include "agent/shell_words.hpp"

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

// One word being read: its text after quote removal and what the shell
// would expand in it.
struct WordBuilder {
    ShellWord w;
    bool any = false; // a character or a pair of quotes was read
    bool has_first = false;
    char first = 0;
    bool first_quoted = false;
    bool bracket = false;

    void add(char c, bool quoted) {
        if (!has_first) {
            has_first = true;
            first = c;
            first_quoted = quoted;
        }
        if (!quoted) {
            if (c == '*' || c == '?' || c == '~') w.expands = true;
            if (c == '[') bracket = true;
        }
        if (c == ']' && bracket) w.expands = true;
        w.text += c;
        any = true;
    }
    ShellWord finish() {
        bool pattern_first = !first_quoted && (first == '*' || first == '?' || first == '[');
        w.bounded = w.expands && has_first && first != '-' && !pattern_first;
        return std::move(w);
    }
};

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

    bool read_word(WordBuilder& b) {
        while (m_i < m_s.size()) {
            char c = m_s[m_i];
            if (blank(c) || operator_char(c)) break;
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
            } else if (c == '$' || c == '`' || c == '{' || c == '}') {
                return false; // expansions, brace expansion and groups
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
            if (c == '$' || c == '`') return false;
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

bool plain_bytes(std::string_view line) {
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
    return true;
}

} // namespace

std::optional<std::vector<SimpleCommand>> parse_simple_commands(std::string_view line) {
    if (!plain_bytes(line)) return std::nullopt;
    Lexer lexer(line);
    std::vector<SimpleCommand> out;
    std::optional<SimpleCommand> current;
    bool need_command = false; // after "|", "&&" or "||"
    for (;;) {
        std::optional<Token> t;
        if (!lexer.next(t)) return std::nullopt;
        if (!t) break;
        switch (t->kind) {
        case Tok::Word:
            if (!current) current.emplace();
            current->words.push_back(std::move(t->word));
            break;
        case Tok::Redirect:
            if (!current) current.emplace();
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
            out.push_back(std::move(*current));
            current.reset();
            need_command = t->kind == Tok::Pipe || t->kind == Tok::And || t->kind == Tok::Or;
            break;
        }
    }
    if (need_command && !current) return std::nullopt;
    if (current) out.push_back(std::move(*current));
    return out;
}

} // namespace qarn::agent
