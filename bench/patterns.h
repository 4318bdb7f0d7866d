#pragma once

#include <string>

// The list lines every matching benchmark uses (print_patterns hands the same
// lines to bench/run.sh for the peers). Each is valid and means the same
// in POSIX basic, POSIX extended and Perl-style grammar, and none matches
// BenchSender, so a walk always reads the whole list.
inline std::string BenchPattern(int i)
{
    const std::string n = std::to_string(i);
    switch (i % 4) {
    case 0:
        return ".*@spam" + n + "\\.example\\.net";
    case 1:
        return "user" + n + "@example\\.org";
    case 2:
        return "[a-z]*\\.news" + n + "@lists\\.example\\.com";
    default:
        return "info[0-9]*@shop" + n + "\\.example";
    }
}

// As the mail's From field gives it, and its canonical address.
inline const std::string BenchSender = "Alice Example <alice@example.org>";
inline const std::string BenchAddress = "alice@example.org";
