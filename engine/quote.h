#pragma once

#include <filesystem>
#include <string>

// A path as the engine writes it in messages: in double quotes, with a
// backslash before an embedded double quote or backslash.
std::string QuotePath(const std::filesystem::path& path);
