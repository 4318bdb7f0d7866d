#include "halvo.h"

#include <cerrno>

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
    const int failure = WalkLines(path, callback);
    if (failure == 0)
        return;
    errorText = "Can't open file '" + QuotePath(path) + "'";
    // What the user's files decide stays so on the next try; a shortage of
    // descriptors or memory, or a failing disk, may pass.
    switch (failure) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case ENOTDIR:
    case ENAMETOOLONG:
        listFailure = ListFailure::Lasting;
        break;
    default:
        listFailure = ListFailure::Passing;
        break;
    }
}
