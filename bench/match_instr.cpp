// One walk of a list, for instruction counts under callgrind:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='MeasuredWalk*' match_instr MODE COUNT
// MODE "match" walks the black list with Halvo::Match, "bare" runs the bare
// regcomp + regexec + regfree loop over the same patterns. Set-up is not counted.
#include <cstdlib>
#include <iostream>
#include <string>

#include "bare_regex.h"
#include "bench_home.h"

__attribute__((noinline)) bool MeasuredWalk(bool useEngine, Halvo& engine, const std::vector<std::string>& patterns)
{
    if (useEngine)
        return engine.Match(Halvo::File::BlackList, BenchSender);
    return BareRegexLoop(patterns, BenchAddress);
}

int main(int argc, char** argv)
{
    if (argc != 3 || (std::string(argv[1]) != "match" && std::string(argv[1]) != "bare")) {
        std::cerr << "usage: match_instr match|bare COUNT" << std::endl;
        return 2;
    }
    try {
        BenchHome home;
        const std::vector<std::string> patterns = home.FillBlackList(std::atoi(argv[2]));
        const bool hit = MeasuredWalk(std::string(argv[1]) == "match", home.Engine(), patterns);
        if (hit || !home.Engine().error().empty()) {
            std::cerr << "unexpected hit or engine error: " << home.Engine().error() << std::endl;
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "match_instr: " << e.what() << std::endl;
        return 1;
    }
}
