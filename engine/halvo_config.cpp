/*
 * Reads the per-user settings file line by line; only an exact "debug-webserver=true" line turns
 * the debug web server flag on, and lines without "=" are skipped.
 */
#include "halvo_config.h"

#include <fstream>

HalvoConfig::HalvoConfig() : debugWebServer(false) {}

bool HalvoConfig::ReadFile(const std::string& fileName)
{
    std::ifstream in(fileName);
    if (!in.is_open())
        return false;

    std::string line;
    while (std::getline(in, line)) {
        const std::string::size_type eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Compared exactly: no trimming, so a stray blank or CR disables the line.
        if (line.compare(0, eq, "debug-webserver") == 0 && eq == 15 &&
            line.compare(eq + 1, std::string::npos, "true") == 0)
            debugWebServer = true;
    }
    // True whether or not that line was found, and a flag set earlier stays set: no line ever
    // clears it.
    return true;
}

bool HalvoConfig::GetDebugWebServer()
{
    return debugWebServer;
}
