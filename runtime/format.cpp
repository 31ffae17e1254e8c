// Formatting values as text. Arrays and hashes being formatted sit on a path stack, so a
// structure that contains itself prints a back reference instead of recursing; nesting is
// bounded, so the recursion here is too.

#include "runtime/format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/array.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

namespace {

// Turns a value into text by recursive descent. append_value tells the kinds of value apart and
// sends each to its own appender; the array and hash appenders call it again for their contents
// with the depth raised by one. All of them share one Formatter, whose output string grows as they
// go and whose path holds just the containers still open. The functions after the namespace wrap
// this for callers, turning a failed allocation into a result code.
struct Formatter {
    Heap* heap;
    bool newlines;
    std::string* out;
    std::vector<uint32_t> path;  // slots of the arrays and hashes being formatted
};

// Surrogates and values beyond Unicode become U+FFFD, so the output stays valid UTF-8. Example:
// 0xE9 takes the two-byte branch and gives C3 A9.
void append_utf8(std::string* out, uint32_t code_point) {
    if (code_point >= 0x110000 || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        code_point = 0xFFFD;
    }
    if (code_point < 0x80) {
        out->push_back(char(code_point));
    } else if (code_point < 0x800) {
        out->push_back(char(0xC0 | code_point >> 6));
        out->push_back(char(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out->push_back(char(0xE0 | code_point >> 12));
        out->push_back(char(0x80 | ((code_point >> 6) & 0x3F)));
        out->push_back(char(0x80 | (code_point & 0x3F)));
    } else {
        out->push_back(char(0xF0 | code_point >> 18));
        out->push_back(char(0x80 | ((code_point >> 12) & 0x3F)));
        out->push_back(char(0x80 | ((code_point >> 6) & 0x3F)));
        out->push_back(char(0x80 | (code_point & 0x3F)));
    }
}

// Nine significant digits are enough to read the same float back. The text is then made
// independent of the locale and recognisable as a float: 1 becomes "1.0", and "1e+10" becomes
// "1e10".
void append_float(std::string* out, float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", double(value));
    std::string s(text);
    for (char& ch : s) {
        if (ch == ',') ch = '.';
    }
    if (size_t at = s.find("e+"); at != std::string::npos) s.erase(at + 1, 1);
    if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".0";
    out->append(s);
}

void append_string(std::string* out, const ObjectSlot* slot) {
    out->push_back('"');
    for (int32_t i = 0; i < slot->length; ++i) {
        // Each element is taken as a whole code point; surrogate pairs in 16-bit strings are not
        // joined, so each half comes out as U+FFFD.
        uint32_t ch = read_raw(slot, uint32_t(i));
        switch (ch) {
            case 0: out->append("\\00"); break;
            case '\t': out->append("\\t"); break;
            case '\n': out->append("\\n"); break;
            case '\r': out->append("\\r"); break;
            case '"': out->append("\\\""); break;
            case '\\': out->append("\\\\"); break;
            default:
                if (ch < 32) {
                    char escape[8];
                    // Two hex digits without an x, so character 27 prints as \1B.
                    std::snprintf(escape, sizeof escape, "\\%02X", ch);
                    out->append(escape);
                } else {
                    append_utf8(out, ch);
                }
        }
    }
    out->push_back('"');
}

void indent(Formatter& f, int depth) { f.out->append(size_t(2 * depth), ' '); }

// Whether the slot is on the path; appends the back reference when it is.
bool append_cycle(Formatter& f, uint32_t slot, const char* kind) {
    // Searches from the innermost container outwards and prints the distance: an array holding
    // itself gives "[(array reference -1)]", one level further in gives -2. An object that is
    // merely shared is off the path by its second visit and prints in full again.
    for (size_t i = f.path.size(); i-- > 0;) {
        if (f.path[i] != slot) continue;
        char text[64];
        std::snprintf(text, sizeof text, "(%s reference -%zu)", kind, f.path.size() - i);
        f.out->append(text);
        return true;
    }
    return false;
}

int append_value(Formatter& f, Value value, int depth);

int append_array(Formatter& f, uint32_t slot_number, int depth) {
    if (append_cycle(f, slot_number, "array")) return 0;
    int32_t length = f.heap->slots[slot_number].length;
    if (length == 0) {
        f.out->append("[]");
        return 0;
    }
    // Pushed before the elements are formatted, so they can detect this array, and popped at the
    // end. An error return skips the pop, which is harmless because the whole formatting is then
    // abandoned.
    f.path.push_back(slot_number);
    f.out->append(f.newlines ? "[\n" : "[");
    for (int32_t i = 0; i < length; ++i) {
        // Re-read the slot each time: formatting an element may not move the table, but a
        // value handle's text callback could.
        const ObjectSlot* slot = &f.heap->slots[slot_number];
        // The length was taken before the loop; this stops the reads if the array has become
        // shorter since.
        if (i >= slot->length) break;
        if (f.newlines) indent(f, depth + 1);
        if (int error = append_value(f, read_elem(slot, uint32_t(i)), depth + 1)) return error;
        if (i + 1 < length) f.out->append(f.newlines ? ",\n" : ", ");
    }
    if (f.newlines) {
        f.out->push_back('\n');
        indent(f, depth);
    }
    f.out->push_back(']');
    f.path.pop_back();
    return 0;
}

int append_hash(Formatter& f, Value hash, int depth) {
    uint32_t slot_number = uint32_t(hash.value);
    if (append_cycle(f, slot_number, "hash")) return 0;
    if (f.heap->slots[slot_number].length == 0) {
        f.out->append("{}");
        return 0;
    }
    f.path.push_back(slot_number);
    f.out->append(f.newlines ? "{\n" : "{ ");
    Value key, value;
    int32_t position = 0;
    bool first = true;
    // iter_hash keeps its place in position, which must start at 0. Separators go before each
    // entry but the first, as the loop does not know which entry is last.
    while (iter_hash(f.heap, hash, &key, &value, &position)) {
        if (!first) f.out->append(f.newlines ? ",\n" : ", ");
        first = false;
        if (f.newlines) indent(f, depth + 1);
        if (int error = append_value(f, key, depth + 1)) return error;
        f.out->append(": ");
        if (int error = append_value(f, value, depth + 1)) return error;
    }
    if (f.newlines) {
        f.out->push_back('\n');
        indent(f, depth);
        f.out->push_back('}');
    } else {
        f.out->append(" }");
    }
    f.path.pop_back();
    return 0;
}

int append_handle(Formatter& f, Value value, const ObjectSlot* slot) {
    char text[64];
    Value target;
    // Weak references are tested first. The target is only named by its number, not followed, so
    // it adds no nesting and cannot form a cycle here.
    if (is_weak_ref(f.heap, value) && get_weak_ref(f.heap, value, &target) == 0) {
        if (target.is_ref && target.value) {
            std::snprintf(text, sizeof text, "(weak reference to #%d)", target.value);
        } else {
            std::snprintf(text, sizeof text, "(empty weak reference)");
        }
        f.out->append(text);
        return 0;
    }
    if ((slot->flags & SLOT_HANDLE_MASK) == SLOT_VALUE_HANDLE) {
        // The callback returns a malloc'ed text that is released here; a null result falls through
        // to the generic handle text.
        void* result = slot->callback(f.heap, HANDLE_OP_TO_STRING, slot->data, nullptr);
        if (result) {
            f.out->append(static_cast<char*>(result));
            std::free(result);
            return 0;
        }
    }
    std::snprintf(text, sizeof text, "(native handle #%d)", value.value);
    f.out->append(text);
    return 0;
}

void append_function_reference(Formatter& f, int32_t id) {
    const Program& program = f.heap->program;
    // Ids start at 1; anything outside the function table prints as invalid instead of being
    // looked up.
    const FunctionRecord* function =
        id > 0 && size_t(id) < program.functions.size() ? program.functions[size_t(id)] : nullptr;
    if (!function || !function->script) {
        f.out->append("(invalid function reference)");
        return;
    }
    f.out->append("<" + function->script->file_name + ":" + function->key + ">");
}

// The order of the tests matters: the slot table may be indexed only once integers, floats and
// words beyond the table have been sorted out.
int append_value(Formatter& f, Value value, int depth) {
    // The top value has depth 0, so levels 0 to 49 are printed and level 50 is replaced by the
    // notice.
    if (depth >= FORMAT_DEPTH_LIMIT) {
        f.out->append("(recursion limit reached)");
        return 0;
    }
    if (!value.is_ref) {
        f.out->append(std::to_string(value.value));
        return 0;
    }
    if (!in_ref_range(value.value)) {
        append_float(f.out, value_to_float(value));
        return 0;
    }
    if (uint32_t(value.value) >= f.heap->size) {
        if (value.value > FUNCREF_BASE) {
            append_function_reference(f, value.value - FUNCREF_BASE);
        } else {
            f.out->append("(invalid)");
        }
        return 0;
    }
    const ObjectSlot* slot = &f.heap->slots[value.value];
    // The sweep sets the length of a freed slot to -1, so a stale reference ends here.
    if (slot->length < 0) {
        f.out->append("(invalid)");
        return 0;
    }
    // Handles go first because they hold callback data rather than elements. Strings are arrays
    // with a flag, so that flag must be tested before the plain array case.
    if (slot_is_handle(slot)) return append_handle(f, value, slot);
    if (slot_is_hash(slot)) return append_hash(f, value, depth);
    if (slot->flags & SLOT_STRING) {
        append_string(f.out, slot);
        return 0;
    }
    return append_array(f, uint32_t(value.value), depth);
}

}  // namespace

int append_value_text(Heap* heap, Value value, bool newlines, std::string* out) {
    Formatter f{heap, newlines, out, {}};
    // On failure *out may already hold part of the text.
    try {
        return append_value(f, value, 0);
    } catch (const std::bad_alloc&) {
        return OUT_OF_MEMORY;
    }
}

int to_string(Heap* heap, Value value, bool newlines, char** text, int32_t* length) {
    std::string out;
    if (int error = append_value_text(heap, value, newlines, &out)) return error;
    // Keeps the length within int32_t, with room for the terminator.
    if (out.size() > 0x7FFFFFFE) return OUT_OF_MEMORY;
    char* copy = static_cast<char*>(std::malloc(out.size() + 1));
    if (!copy) return OUT_OF_MEMORY;
    // The extra byte copies the terminating NUL. The caller owns the copy; *text and *length are
    // written only on success.
    std::memcpy(copy, out.data(), out.size() + 1);
    *text = copy;
    if (length) *length = int32_t(out.size());
    return 0;
}

void mask_control_characters(std::string* text) {
    for (char& ch : *text) {
        // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
        // negative there and get masked too.
        if (static_cast<unsigned char>(ch) < 32 && ch != '\t' && ch != '\n') ch = '?';
    }
}

void dump_value(Heap* heap, Value value, bool newlines) {
    std::string out;
    if (int error = append_value_text(heap, value, newlines, &out)) {
        std::fprintf(stderr, "error while dumping value (%s)\n", get_error_message(error));
    } else {
        // String contents are already escaped by now; this catches control characters from other
        // sources, such as file names and handle texts.
        mask_control_characters(&out);
        out.push_back('\n');
        std::fwrite(out.data(), 1, out.size(), stderr);
    }
    std::fflush(stderr);
}
