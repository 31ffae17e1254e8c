// Decoding a `stack_trace_lines` table: the bytes are read back with the strict reader and
// the groups are searched in order; the first group covering the line wins.

#include "runtime/line_map.h"

#include <cstdlib>
#include <vector>

#include "runtime/oriel.h"
#include "runtime/serialize.h"

namespace {

// Maps a line number through a serialised table of five-element groups. A table held in a string
// value is first flattened to bytes; the bytes are then wrapped in a byte array, unserialised and
// scanned group by group. A failure at any stage gives false, and the caller's MappedLine is
// written only once a group has matched completely.
bool string_text(Heap* heap, Value v, std::string* out) {
    char* text = nullptr;
    int32_t length = 0;
    if (get_string(heap, v, 0, -1, &text, &length) != 0) return false;
    out->assign(text, size_t(length));
    std::free(text);
    return true;
}

// Searches the decoded array's groups for the line.
bool map_in_groups(Heap* heap, Value groups, int32_t line, MappedLine* out) {
    int32_t length = 0;
    // Strings are arrays too, so they are excluded explicitly. The multiple-of-five test
    // guarantees that each five-element read below stays in range.
    if (!is_array(heap, groups) || is_string(heap, groups) ||
        get_array_length(heap, groups, &length) != 0 || length % 5 != 0 ||
        length > MAX_LINE_TABLE_LENGTH) {
        return false;
    }
    Value group[5];
    for (int32_t at = 0; at < length; at += 5) {
        if (get_array_range(heap, groups, at, 5, group) != 0) return false;
        // An unusable group is skipped rather than failing the table, so a later group can still
        // cover the line.
        if (group[0].is_ref || group[1].is_ref || group[3].is_ref) continue;
        if (line < group[0].value || line > group[1].value) continue;
        // Made afresh for each group, so a file name read from a rejected group cannot leak into
        // the next.
        MappedLine mapped;
        if (!is_string(heap, group[2]) || !string_text(heap, group[2], &mapped.file)) continue;
        // An unflagged 0 is the null name; anything else must be a string.
        if (group[4].value != 0 || group[4].is_ref) {
            if (!is_string(heap, group[4]) || !string_text(heap, group[4], &mapped.function)) {
                continue;
            }
            mapped.has_function = true;
        }
        int64_t target = int64_t(group[3].value) + (int64_t(line) - group[0].value);
        mapped.line = int32_t(uint32_t(uint64_t(target)));
        *out = std::move(mapped);
        return true;
    }
    return false;
}

}  // namespace

bool map_line_through_table(Heap* heap, const std::string& table, int32_t line, MappedLine* out) {
    if (table.empty() || table.size() > size_t(INT32_MAX)) return false;
    Value bytes = create_byte_array(heap, reinterpret_cast<const uint8_t*>(table.data()),
                                    int32_t(table.size()));
    if (!bytes.value) return false;
    int32_t offset = 0;
    Value groups;
    if (unserialize_value(heap, bytes, &offset, int32_t(table.size()), &groups) != 0) return false;
    return map_in_groups(heap, groups, line, out);
}

bool map_line_through_string(Heap* heap, Value table, int32_t line, MappedLine* out) {
    int32_t length = 0;
    if (!is_string(heap, table) || get_array_length(heap, table, &length) != 0 || length == 0) {
        return false;
    }
    std::vector<Value> chars(static_cast<size_t>(length));
    if (get_array_range(heap, table, 0, length, chars.data()) != 0) return false;
    std::string bytes;
    bytes.reserve(chars.size());
    for (Value ch : chars) {
        // A character such as 300 is rejected here, as the cast to char would silently change it.
        if (ch.is_ref || ch.value < 0 || ch.value > 255) return false;
        bytes.push_back(char(ch.value));
    }
    return map_line_through_table(heap, bytes, line, out);
}
