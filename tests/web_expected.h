#pragma once

// What the web interface's pages look like, written out independently of the
// code that produces them.

#include <string>

namespace web_expected {

// The main menu with its two placeholders filled; ExpectedMenu("$HOME_DIR",
// "$HTML_PREFIX") is the bare template.
inline std::string ExpectedMenu(const std::string& home, const std::string& prefix)
{
    auto button = [&](const std::string& word, const std::string& label) {
        return "          <li><button type='button' onclick=\"window.location.href='" + prefix + "/?" + word +
               "';\">" + label + "</button></li>\n";
    };
    return "\n"
           "      <center>\n"
           "        <p><h1 style='color: #0000ff;'>HALVO</h1></p>\n"
           "\n"
           "        <p><h1 style='color: #00ff00;'>HOME: " + home + "</h1></p>\n"
           "        <form\\>\n"
           "\n"
           "        <ul>\n" +
           button("pending", "Pending") + button("bouncelist", "Bounce List") +
           button("blacklist", "Black List") + button("whitelist", "White List") + button("log", "Log") +
           button("settings", "Settings") +
           "        </ul>\n"
           "\n"
           "        </form>\n"
           "      </center>\n"
           "    ";
}

inline std::string TablePage(const std::string& heading)
{
    return "<center>\n"
           "  <p><h1>" + heading + "</h1></p>\n"
           "  <form>\n"
           "    <table>\n"
           "      <tr>\n"
           "        <th>Sender</th>\n"
           "        <th>Subject</th>\n"
           "        <th>Date</th>\n"
           "        <th>Size</th>\n"
           "      </tr>\n"
           "    </table>\n"
           "  </form>\n"
           "</center>\n";
}

// DoListFile's output for a path already in its quoted form.
inline std::string FilePage(const std::string& quotedPath, const std::string& escapedLines)
{
    return "<center>\n"
           "  <p><h1>ORVEK List File: " + quotedPath + "</h1></p>\n"
           "</center>\n"
           "<pre>\n" + escapedLines + "</pre>\n";
}

inline std::string LogPage(const std::string& quotedLogPath, const std::string& escapedLines)
{
    return "<center>\n"
           "  <p><h1>ORVEK List Log</h1></p>\n"
           "</center>\n" +
           FilePage(quotedLogPath, escapedLines);
}

// The whole response around a page body.
inline std::string Response(const std::string& body)
{
    return "Content-Type: text/html\n"
           "\n"
           "\n"
           "<html><head><title>HALVO Server</title></head>\n"
           "<body>\n" +
           body + "</body></html>\n";
}

}  // namespace web_expected
