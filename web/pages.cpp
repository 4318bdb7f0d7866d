/*
 * Writes the body of each page the web interface serves. The pending and three list pages share
 * WriteTablePage, which traces a label and writes a heading over a table that has only its header
 * row. DoListLog writes its heading and passes the log's path to DoListFile. DoListFile traces the
 * quoted path, writes it as a heading and then copies the file into a pre block, one HTML-escaped
 * line at a time.
 */
#include "pages.h"

#include <fstream>
#include <iostream>
#include <string>

#include "halvo.h"
#include "quote.h"
#include "trace_log.h"

namespace {

void WriteTablePage(const std::string& traceLabel, const std::string& heading)
{
    DoLog(traceLabel + "\n");
    std::cout << "<center>\n"
              << "  <p><h1>" << heading << "</h1></p>\n"
              << "  <form>\n"
              << "    <table>\n"
              << "      <tr>\n"
              << "        <th>Sender</th>\n"
              << "        <th>Subject</th>\n"
              << "        <th>Date</th>\n"
              << "        <th>Size</th>\n"
              << "      </tr>\n"
              << "    </table>\n"
              << "  </form>\n"
              << "</center>\n";
}

// Only four characters are escaped, so single quotes, carriage returns and bytes above 0x7f pass
// through unchanged; for example "a<b" becomes "a&lt;b".
std::string EscapeHtml(const std::string& line)
{
    std::string escaped;
    escaped.reserve(line.size());
    for (const char c : line) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

}  // namespace

void DoPendingCommand()
{
    WriteTablePage("DoPending", "ORVEK Pending");
}

void DoListBlackList()
{
    WriteTablePage("DoListBlackList", "ORVEK List BlackList");
}

void DoListBounceList()
{
    WriteTablePage("DoListBounceList", "ORVEK List BounceList");
}

void DoListWhiteList()
{
    WriteTablePage("DoListWhiteList", "ORVEK List WhiteList");
}

void DoListLog(Halvo& halvo)
{
    DoLog("DoListLog\n");
    std::cout << "<center>\n"
              << "  <p><h1>ORVEK List Log</h1></p>\n"
              << "</center>\n";
    DoListFile(halvo.GetLogFilePath());
}

void DoListFile(const std::filesystem::path& path)
{
    const std::string quoted = QuotePath(path);
    // Every file shown is traced under the white list page's label.
    DoLog("DoListWhiteList: " + quoted + "\n");
    std::cout << "<center>\n"
              << "  <p><h1>ORVEK List File: " << quoted << "</h1></p>\n"
              << "</center>\n"
              << "<pre>\n";
    // Binary mode keeps a carriage return before each newline. A file that can't be opened leaves
    // the stream failed, so the loop below never runs and the pre block stays empty.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // getline drops each newline and one is written back, so a last line without a newline gains
    // one, and an empty file writes nothing.
    while (std::getline(in, line))
        std::cout << EscapeHtml(line) << '\n';
    std::cout << "</pre>\n";
}
