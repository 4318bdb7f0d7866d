#include "halvo.h"

#include <fstream>

#include "line_walk.h"
#include "quote.h"

namespace fs = std::filesystem;

void Halvo::AddToPendingCache(const fs::path& path)
{
    std::ofstream out(pendingCacheFileName, std::ios::app | std::ios::binary);
    if (!out.is_open()) {
        errorText = "Can't open 'pending' file '" + QuotePath(pendingCacheFileName.filename()) + "'.";
        return;
    }
    out << Dequote(path.filename().string()) << std::endl;
}

void Halvo::ForEachEntryInPendingCache(LineCallback callback)
{
    if (!WalkLines(pendingCacheFileName, callback))
        errorText = "Can't open pending caceh file name '" + QuotePath(pendingCacheFileName) + "'.";
}

std::string Halvo::Dequote(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c != '"')
            result += c;
    }
    return result;
}
