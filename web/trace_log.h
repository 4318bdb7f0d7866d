#pragma once

#include <string>

// Appends the text unchanged to "halvo.log" in the working directory. The
// trace is a debugging aid: a text that cannot be written is dropped and the
// page goes on.
void DoLog(const std::string& text);
