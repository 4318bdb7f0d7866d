#include "halvo.h"

#include "line_walk.h"
#include "quote.h"

namespace fs = std::filesystem;

fs::path Halvo::GetPathFromFile(const File& list)
{
    switch (list) {
    case File::BlackList:
        return blackListFile;
    case File::BounceList:
        return bounceListFile;
    case File::WhiteList:
        return whiteListFile;
    default:
        return fs::path("Unknown");
    }
}

void Halvo::ForEachEntryInList(const File& list, LineCallback callback)
{
    const fs::path path = GetPathFromFile(list);
    if (!WalkLines(path, callback))
        errorText = "Can't open file '" + QuotePath(path) + "'";
}
