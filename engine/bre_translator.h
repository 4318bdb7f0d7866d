#pragma once

#include <string>

// One list line read the way the C library's regcomp reads a POSIX basic
// expression in the C locale with case ignored, and said again in PCRE2's
// grammar for a match of the whole address.
struct BreTranslation {
    enum class Kind {
        Literal,     // no special character: `text` is the address to compare with, ASCII case ignored
        Pattern,     // `text` is a PCRE2 pattern, to be compiled anchored and caseless
        Invalid,     // regcomp refuses the line; `code` is its REG_* code
        TooComplex,  // groups nested too deep or repetitions too large to compile
    };
    Kind kind = Kind::Invalid;
    std::string text;
    int code = 0;
    // Pattern: upper-cased bytes the address must start and end with, from
    // the plain characters at either end of a line without a top-level "\|";
    // an address without them is no match, and nothing needs compiling.
    std::string prefix;
    std::string suffix;
};

// The line must hold no NUL byte (regcomp would stop reading there).
BreTranslation TranslateBre(const std::string& line);
