#pragma once

#include <filesystem>
#include <string>

// A path as the engine writes it in messages: in double quotes, with a
// backslash before an embedded double quote or backslash.
std::string QuotePath(const std::filesystem::path& path);

// A sender's bytes on their way to a log or a terminal: each control byte
// (below 0x20 but the tab, and 0x7F) becomes "?", so that no escape sequence
// reaches whoever reads them.
inline char PrintableByte(char c)
{
    const unsigned char byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F ? '?' : c;
}
