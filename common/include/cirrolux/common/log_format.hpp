#pragma once
// The log file's line form:
//   2026-12-14T10:00:00.123456Z  INFO outer{a=1}:inner: target: message key="text"
// with ANSI colours on request. Control characters taken from messages and
// field values are written as escapes, so outside text (a device name, a form
// value) cannot forge lines or terminal sequences.
#include "cirrolux/common/log.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace cirrolux::log {

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// A float in its debug form: "1.0", "0.25", "1e16", "inf", "NaN".
std::string debug_float(double v);

// A field value as plain text: text as it stands, a debug form as written,
// booleans and numbers in their usual form.
std::string value_text(const FieldValue& v);

// Appends the escape of one C0 control or DEL: \n, \r, \t, \0, else \u{1b}.
void append_control_escape(std::string& out, unsigned char c);

// Appends `s` with C0 controls, DEL and C1 controls written as escapes
// (\n, \r, \t, \0, \u{1b}, \u{9b}); everything else as it stands.
void append_escaped(std::string& out, std::string_view s);

// One whole line, ending in a line feed.
std::string format_line(const Event& e, std::chrono::system_clock::time_point t, bool ansi);
void append_line(std::string& out, const Event& e, std::chrono::system_clock::time_point t, bool ansi);

// Colours unless NO_COLOR is set to a non-empty value.
bool ansi_from_env();

}  // namespace cirrolux::log
