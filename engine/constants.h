#pragma once

#include <string>

// Names shared by every program that links the engine.
inline const std::string HalvoDir = ".halvo";
inline const std::string MailDir = "Maildir";
inline const std::string PendingDir = ".Pending";
inline const std::string DefaultLockFilePrefix = "/tmp/halvo.lock";
