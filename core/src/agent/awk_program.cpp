#include "agent/option_rules.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace qarn::agent {
namespace {

// Reads an awk program's tokens as awk's lexer does (strings, regular
// expression literals, comments, line continuations) and refuses what
// leaves the process or writes: "print ... > f", "print ... | cmd",
// "cmd | getline", "getline < f", "|&", system(), gawk's "@" forms, and
// the arrays whose change makes awk open other files or run functions.
// Wherever awk's reading could differ from this one (a "/" that may start
// a regular expression or divide, a bracket expression that may hold "/"),
// the program counts as not read-only.
class AwkScan {
  public:
    explicit AwkScan(std::string_view s) : m_s(s) {}

    bool reads_only() {
        while (m_i < m_s.size()) {
            char c = m_s[m_i];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++m_i;
            } else if (c == '\\' && at(1, '\n')) {
                m_i += 2;
            } else if (c == '#') {
                while (m_i < m_s.size() && m_s[m_i] != '\n')
                    ++m_i;
            } else if (c == '"') {
                if (!string_literal()) return false;
                operand();
            } else if (c == '/') {
                if (!slash()) return false;
            } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                if (!word()) return false;
            } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
                while (m_i < m_s.size() && (std::isalnum(static_cast<unsigned char>(m_s[m_i])) || m_s[m_i] == '.'))
                    ++m_i;
                operand();
            } else if (!punctuation(c)) {
                return false;
            }
        }
        return true;
    }

  private:
    enum class Prev { Start, Operand, Keyword, Other };

    bool at(std::size_t k, char c) const { return m_i + k < m_s.size() && m_s[m_i + k] == c; }
    void operand() {
        m_prev = Prev::Operand;
        m_after_condition_keyword = false;
    }

    void statement_end() {
        m_print = false;
        m_getline = false;
    }

    bool punctuation(char c) {
        std::string_view two = m_s.substr(m_i, 2);
        if (two == "||" || two == "&&" || two == "++" || two == "--") {
            // A "/" after "++" or "--" may divide or start a regular expression.
            m_prev = c == '+' || c == '-' ? Prev::Keyword : Prev::Other;
            m_last = c;
            m_i += 2;
            return true;
        }
        if (c == '|' || c == '@') return false; // pipes, coprocesses, @load, @include, indirect calls
        if (c == '>' && m_print && m_depth <= m_print_depth) return false; // output redirection
        if (c == '<' && m_getline) return false;                            // getline from a file
        if (std::string_view("$!~=+-*%^?:,<>()[]{};\n").find(c) == std::string_view::npos) return false;
        m_prev = Prev::Other;
        if (c == '(' || c == '[') {
            ++m_depth;
            m_parens.push_back(c == '(' && m_after_condition_keyword);
        }
        if ((c == ')' || c == ']') && !m_parens.empty()) {
            --m_depth;
            // After the condition of if, while or for a statement begins,
            // where "/" starts a regular expression; after other brackets
            // it divides.
            m_prev = m_parens.back() ? Prev::Other : Prev::Operand;
            m_parens.pop_back();
        }
        if (c == ';' || c == '}' || c == '{') statement_end();
        // A line feed ends a statement unless it follows a comma or an
        // operator that asks for more.
        if (c == '\n' && m_last != ',' && m_last != '&' && m_last != '|') statement_end();
        m_after_condition_keyword = false;
        m_last = c;
        ++m_i;
        return true;
    }

    bool string_literal() {
        for (++m_i; m_i < m_s.size(); ++m_i) {
            char c = m_s[m_i];
            if (c == '\\') {
                if (++m_i >= m_s.size()) return false;
            } else if (c == '"') {
                ++m_i;
                return true;
            } else if (c == '\n') {
                return false;
            }
        }
        return false;
    }

    bool slash() {
        if (m_prev == Prev::Operand) { // division
            m_prev = Prev::Other;
            m_last = '/';
            ++m_i;
            return true;
        }
        if (m_prev == Prev::Keyword) return false;
        // A regular expression literal up to the first unescaped "/". Some
        // awks end it there even inside a bracket expression and some read
        // on: refuse every bracket that could hold the "/" awk ends at.
        std::size_t start = ++m_i;
        int open = 0, close = 0;
        for (; m_i < m_s.size(); ++m_i) {
            char c = m_s[m_i];
            if (c == '\\') {
                if (++m_i >= m_s.size() || m_s[m_i] == '\n') return false;
            } else if (c == '\n') {
                return false;
            } else if (c == '[') {
                ++open;
            } else if (c == ']') {
                ++close;
            } else if (c == '/') {
                break;
            }
        }
        if (m_i >= m_s.size()) return false;
        std::string_view body = m_s.substr(start, m_i - start);
        if (open != close || body.find("[]") != std::string_view::npos || body.find("[^]") != std::string_view::npos)
            return false;
        ++m_i;
        operand();
        return true;
    }

    bool word() {
        std::size_t start = m_i;
        while (m_i < m_s.size() && (std::isalnum(static_cast<unsigned char>(m_s[m_i])) || m_s[m_i] == '_'))
            ++m_i;
        std::string_view w = m_s.substr(start, m_i - start);
        // system() runs a command; changing ARGV or ARGC makes awk read other
        // files, PROCINFO changes how gawk calls functions and reads input.
        if (w == "system" || w == "ARGV" || w == "ARGC" || w == "PROCINFO") return false;
        if (w == "print" || w == "printf") {
            m_print = true;
            m_print_depth = m_depth;
        }
        if (w == "getline") m_getline = true;
        static constexpr std::string_view kKeywords[] = {
            "BEGIN",  "END",      "function", "func",   "if",     "else",   "while",  "for",     "do",
            "break",  "continue", "next",     "nextfile", "exit", "return", "delete", "in",      "getline",
            "print",  "printf",   "length",   "substr", "index",  "split",  "sub",    "gsub",    "match",
            "sprintf", "sin",     "cos",      "atan2",  "exp",    "log",    "sqrt",   "int",     "rand",
            "srand",  "tolower",  "toupper",  "close",  "fflush", "gensub", "case",   "default", "switch"};
        m_prev = Prev::Operand;
        for (auto k : kKeywords)
            if (w == k) m_prev = Prev::Keyword;
        m_after_condition_keyword = w == "if" || w == "while" || w == "for";
        m_last = 'a';
        return true;
    }

    std::string_view m_s;
    std::size_t m_i = 0;
    Prev m_prev = Prev::Start;
    char m_last = '\n';
    int m_depth = 0;
    bool m_print = false;
    int m_print_depth = 0;
    bool m_getline = false;
    bool m_after_condition_keyword = false;
    std::vector<bool> m_parens; // per open bracket: the condition of if, while or for
};

} // namespace

bool awk_program_reads_only(std::string_view program) { return AwkScan(program).reads_only(); }

} // namespace qarn::agent
