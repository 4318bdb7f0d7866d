#pragma once

#include <string>

class Halvo;

// The main menu page; "$HOME_DIR" and "$HTML_PREFIX" are filled in per request.
extern const std::string MenuTemplate;

// Writes the filled menu to standard output, with nothing after it.
void DoMainMenu(Halvo& halvo);
