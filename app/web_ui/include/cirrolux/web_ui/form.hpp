#pragma once
// Decoding of the dashboard's form bodies (application/x-www-form-urlencoded)
// and of percent-escaped path parts.
#include "cirrolux/app/settings.hpp"
#include "cirrolux/common/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cirrolux::web_ui {

// Decodes %XX escapes (and, with `plus_is_space`, '+' as a blank). None when
// an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// The name/value pairs of a form body, in order, read as browsers read them:
// empty pieces are skipped, a piece without '=' has an empty value, '+' is a
// blank, a malformed escape stays as it is and bytes that are no UTF-8
// become U+FFFD. Every body decodes.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body);

// True for the media type application/x-www-form-urlencoded, with or without
// parameters, in any letter case.
bool is_form_content_type(std::string_view content_type);

struct SimulatorForm {
  std::string sim;
};

// POST /simulator: `sim` required and once; other keys ignored.
Result<SimulatorForm, std::string> decode_simulator_form(std::string_view body);
// POST /settings: `startup_sim` required; an absent checkbox is false; a key
// given twice or a refused value refuses the whole body.
Result<app::Settings, std::string> decode_settings_form(std::string_view body);

}  // namespace cirrolux::web_ui
