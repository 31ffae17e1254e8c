// Packing a script for the `__orllines` processor: every token goes on one line (comments
// and line breaks are gone) and a string literal holding the serialised line table is
// appended as the last token, so that `__orllines` can give every token its old line back.
#pragma once

#include <string>

// The script's first statement must be the `use` of the processor.
inline constexpr char LINE_PROCESSOR_USE[] = "use \"__orllines\";";

// Packs `text` into *packed. False (nothing written) when the script does not begin with
// `use "__orllines";` or does not scan.
bool pack_script_lines(const std::string& text, std::string* packed);
