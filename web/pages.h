#pragma once

#include <filesystem>

class Halvo;

// The table pages: a heading over an empty table of column headings.
void DoPendingCommand();
void DoListBlackList();
void DoListBounceList();
void DoListWhiteList();

// The incoming log, shown through DoListFile.
void DoListLog(Halvo& halvo);

// Shows a text file HTML-escaped in a preformatted block; a file that cannot
// be read gives an empty block.
void DoListFile(const std::filesystem::path& path);
