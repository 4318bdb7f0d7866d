#pragma once

#include <string>

// Names shared by every program that links the engine.
inline const std::string HalvoDir = ".halvo";
inline const std::string MailDir = "Maildir";
inline const std::string PendingDir = ".Pending";
inline const std::string DefaultLockFilePrefix = "/tmp/halvo.lock";
// The version the programs print, as the build names it.
inline const std::string HalvoVersion = HALVO_VERSION;
