/*
 * Appends trace text to a log file, reopening it on each call.
 */
#include "trace_log.h"

#include <fstream>

void DoLog(const std::string& text)
{
    std::ofstream log("halvo.log", std::ios::out | std::ios::app | std::ios::binary);
    log << text;
}
