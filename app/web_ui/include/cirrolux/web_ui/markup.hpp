#pragma once
// Markup helpers shared by the pages and the event fragments.
#include <string>
#include <string_view>

namespace cirrolux::web_ui {

// Appends `text` with &, <, > and " escaped; every other byte, the
// apostrophe included, is written unchanged.
void append_escaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

}  // namespace cirrolux::web_ui
