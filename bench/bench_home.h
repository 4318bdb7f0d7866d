#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvo.h"
#include "patterns.h"

// A throwaway home with one engine in it, for the matching benchmarks.
class BenchHome {
public:
    BenchHome()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "halvo-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = templ;
        // The lock file is named after USER: keep clear of a real user's runs.
        ::setenv("USER", ("halvo-bench-" + std::to_string(::getpid())).c_str(), 1);
        engine = std::make_unique<Halvo>(dir.string());
        if (!engine->error().empty())
            throw std::runtime_error("engine: " + engine->error());
    }

    ~BenchHome()
    {
        engine.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Writes the first count bench patterns into the black list and returns them.
    std::vector<std::string> FillBlackList(int count)
    {
        std::vector<std::string> patterns;
        std::ofstream out(engine->GetPathFromFile(Halvo::File::BlackList), std::ios::trunc);
        for (int i = 0; i < count; ++i) {
            patterns.push_back(BenchPattern(i));
            out << patterns.back() << '\n';
        }
        out.close();
        if (!out)
            throw std::runtime_error("cannot write the black list");
        return patterns;
    }

    Halvo& Engine() { return *engine; }

private:
    std::filesystem::path dir;
    std::unique_ptr<Halvo> engine;
};
