// Escaping of arbitrary text (check names, failure messages) for the machine-readable reports, and
// the project's quoting of a value echoed in a message. Text that is not valid UTF-8 is written
// with U+FFFD in place of each invalid byte, so that the reports stay valid whatever bytes a check
// puts in its message.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace zol_runner::detail {

// Writes `text` as a JSON string, quotes included.
void write_json_string(std::ostream& out, std::string_view text);

// Writes `text` escaped for XML character data and attribute values. Characters that XML 1.0
// cannot hold at all (most C0 controls) are written as U+FFFD.
void write_xml_text(std::ostream& out, std::string_view text);

// `text` as the project's quoting writes it (zol_text::Quoted): between double quotes, every
// control character, escape sequence and invalid byte shown as a visible escape, on one line.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace zol_runner::detail
