// Prints the first COUNT bench patterns, one a line, so that bench/run.sh gives
// the peers exactly the lines the engine's benchmarks use.
#include <cstdlib>
#include <iostream>

#include "patterns.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: print_patterns COUNT" << std::endl;
        return 2;
    }
    const int count = std::atoi(argv[1]);
    for (int i = 0; i < count; ++i)
        std::cout << BenchPattern(i) << '\n';
    std::cout.flush();
    return std::cout ? 0 : 1;
}
