#pragma once

#include <string>

// The per-user settings read from ".halvo/config".
class HalvoConfig {
public:
    HalvoConfig();

    // False when the file cannot be opened; true once every line was read.
    bool ReadFile(const std::string& fileName);

    bool GetDebugWebServer();

private:
    bool debugWebServer;
};
