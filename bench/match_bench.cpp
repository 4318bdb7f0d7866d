// Cost per pattern of Halvo::Match over a whole list, against a bare loop of
// regcomp + regexec + regfree over the same patterns. The sender matches no
// line, so every call walks the whole list.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "bare_regex.h"
#include "bench_home.h"

namespace {

BenchHome& Home()
{
    static BenchHome home;
    return home;
}

void BM_Match(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    Home().FillBlackList(count);
    Halvo& engine = Home().Engine();
    for (auto _ : state) {
        const bool hit = engine.Match(Halvo::File::BlackList, BenchSender);
        benchmark::DoNotOptimize(hit);
        if (hit || !engine.error().empty())
            state.SkipWithError("unexpected hit or engine error");
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_BareRegex(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::vector<std::string> patterns = Home().FillBlackList(count);
    for (auto _ : state) {
        const bool hit = BareRegexLoop(patterns, BenchAddress);
        benchmark::DoNotOptimize(hit);
        if (hit)
            state.SkipWithError("unexpected hit");
    }
    state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace

BENCHMARK(BM_Match)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRegex)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
