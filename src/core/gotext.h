#pragma once
// Go-style text formatting: the program's messages use printf verbs with Go's meaning
// (%v, %+v, %q, %d, %s, %.0f ...) and Println-style joining of values.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace zl {

// One formatting argument. Records that want %+v provide their own text.
struct GoArg {
    std::variant<int64_t, uint64_t, double, bool, std::string> v;
    std::string plusText;  // what %+v prints; empty = same as %v

    GoArg(const char* s) : v(std::string(s ? s : "")) {}
    GoArg(std::string s) : v(std::move(s)) {}
    GoArg(std::string_view s) : v(std::string(s)) {}
    GoArg(const Error& e) : v(e.message()) {}
    GoArg(bool b) : v(b) {}
    GoArg(double d) : v(d) {}
    GoArg(float d) : v(double(d)) {}
    template <class I>
    requires(std::is_integral_v<I>&& std::is_signed_v<I> && !std::is_same_v<I, bool>) GoArg(I i)
        : v(int64_t(i)) {}
    template <class U>
    requires(std::is_integral_v<U>&& std::is_unsigned_v<U> && !std::is_same_v<U, bool>) GoArg(U u)
        : v(uint64_t(u)) {}
};

// Go's strconv.Quote: double quotes, escapes, printable Unicode kept, bad bytes as \x.
std::string goQuote(std::string_view s);

// The value's plain %v text.
std::string goText(const GoArg& a);

// printf with Go's verbs. Unknown verbs and missing arguments print Go's markers
// (%!v(MISSING), %!z(int=5)) instead of failing.
std::string goSprintfArgs(std::string_view format, const std::vector<GoArg>& args);

template <class... A>
std::string goSprintf(std::string_view format, A&&... args) {
    return goSprintfArgs(format, std::vector<GoArg>{GoArg(std::forward<A>(args))...});
}

// Println-style: every value in its %v form, separated by single blanks.
std::string goJoin(const std::vector<GoArg>& values);

// Outside text made safe for one log or console line: line breaks, tabs and other control
// characters (C0, DEL, C1, U+2028/U+2029) are shown escaped (\n, \r, \t, \x1b, \u0085),
// so a title or a comment can neither start a line that looks like ours nor steer the terminal.
// Everything else, invalid UTF-8 included, is kept as it is.
std::string escapeControls(std::string_view s);

// Strips white space at both ends, Unicode blanks (U+00A0, U+3000, ...) included.
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

}  // namespace zl
