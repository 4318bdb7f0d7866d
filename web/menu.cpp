/*
 * Holds the main menu page as a fixed template and fills it in per request. DoMainMenu traces its
 * call, picks the link prefix from the configuration's debug web server setting, puts the home
 * directory in once and the prefix in every link, and writes the page to standard output.
 */
#include "menu.h"

#include <iostream>

#include "halvo.h"
#include "text_util.h"
#include "trace_log.h"

// Kept byte for byte, the backslash in the form tag included.
const std::string MenuTemplate =
    "\n"
    "      <center>\n"
    "        <p><h1 style='color: #0000ff;'>HALVO</h1></p>\n"
    "\n"
    "        <p><h1 style='color: #00ff00;'>HOME: $HOME_DIR</h1></p>\n"
    "        <form\\>\n"
    "\n"
    "        <ul>\n"
    "          <li><button type='button' onclick=\"window.location.href='$HTML_PREFIX/?pending';\">Pending</button></li>\n"
    "          <li><button type='button' onclick=\"window.location.href='$HTML_PREFIX/?bouncelist';\">Bounce List</button></li>\n"
    "          <li><button type='button' onclick=\"window.location.href='$HTML_PREFIX/?blacklist';\">Black List</button></li>\n"
    "          <li><button type='button' onclick=\"window.location.href='$HTML_PREFIX/?whitelist';\">White List</button></li>\n"
    "          <li><button type='button' onclick=\"window.location.href='$HTML_PREFIX/?log';\">Log</button></li>\n"
    "          <li><button type='button' onclick=\"window.location.href='$HTML_PREFIX/?settings';\">Settings</button></li>\n"
    "        </ul>\n"
    "\n"
    "        </form>\n"
    "      </center>\n"
    "    ";

void DoMainMenu(Halvo& halvo)
{
    DoLog("DoMainMenu\n");

    // The debug web server runs the program straight from its cgi-bin.
    const std::string prefix =
        halvo.GetConfig().GetDebugWebServer() ? "/cgi-bin/halvo-server" : "/halvo/halvo.cgi";

    // The template is copied so that the shared constant keeps its placeholders for later
    // requests.
    std::string page = MenuTemplate;
    replace(page, "$HOME_DIR", halvo.GetHomeDir().string());
    // The prefix appears in all six buttons, so every occurrence is replaced, while "$HOME_DIR"
    // appears once and needs only replace.
    replace_all(page, "$HTML_PREFIX", prefix);
    std::cout << page;
}
