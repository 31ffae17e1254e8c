// Rendering of the listing. Each function is walked instruction by instruction from its
// start; a switch prints its table entries at the switch itself, and the walk later jumps
// over the table (and the zero padding in front of it) when it reaches it.
#include "frontend/listing.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Turns compiled code bytes into readable text. render_listing guards render, which picks the
// functions and hands each to render_function; that walks the code from f.start, decoding one
// instruction at a time and printing it through append_switch or append_instruction. The spans
// declared here tie a switch to its table: append_switch records where the table lies, and
// table_at lets the walk step over those bytes instead of decoding them as instructions. This
// needs the switch to be reached before its table, since the list of spans starts empty for each
// function.
struct TableSpan {
    uint32_t start, end;
};

// vsnprintf returns the length the whole text would need, not what it stored, so the append is
// capped at the 159 characters that fit beside the terminator. A negative result appends nothing.
void append_format(std::string* out, const char* format, ...) {
    char buffer[160];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0) out->append(buffer, size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1);
}

// Reinterprets the bits rather than converting the number: 0x3F800000 becomes 1.0. memcpy does
// this without breaking the aliasing rules.
float payload_float(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

void append_switch(std::string* out, const ListingSource& source, const Instruction& in,
                   std::vector<TableSpan>* tables) {
    SwitchTable table;
    // A table that cannot be read is reported but not recorded, so the walk has no span to skip
    // for it later.
    if (!read_switch_table(source.code, source.code_size, in.operand, &table)) {
        append_format(out, "switch (invalid table %" PRId64 ")\n", in.operand);
        return;
    }
    append_format(out, "switch table_start=%u table_end=%u default=%d\n", table.start, table.end,
                  table.default_target);
    tables->push_back(TableSpan{table.start, table.end});
    for (int32_t i = 0; i < table.count; i++) {
        int32_t value = read_i32(table.pairs + 8 * i);
        int32_t target = read_i32(table.pairs + 8 * i + 4);
        // The pairs (3, -40), (7, 0) print as "case 3..7 => 40", and i++ then passes over the
        // second pair. The bound on i keeps a negative target in the last pair from reading beyond
        // the table.
        if (target < 0 && i + 1 < table.count) {  // a range: (low, -target), (high, 0)
            int32_t high = read_i32(table.pairs + 8 * (i + 1));
            append_format(out, "        | case %d..%d => %d\n", value, high, -target);
            i++;
        } else {
            append_format(out, "        | case %d => %d\n", value, target);
        }
    }
}

// The text after the position column, without the switch (handled above).
void append_instruction(std::string* out, uint32_t position, const Instruction& in) {
    const OpInfo& info = opcode_info(in.opcode);
    if (!(info.flags & OPF_ASSIGNED)) {
        append_format(out, "(unknown=%d)\n", in.opcode);
        return;
    }
    switch (info.operand) {
    case Operand::NONE:
        // Small constants and the opcodes from OP_STORE up are listed as having no operand, yet
        // the value the decoder left in in.operand is printed for them.
        if (is_small_const(in.opcode) || in.opcode >= OP_STORE)
            append_format(out, "%s %" PRId64 "\n", info.name, in.operand);
        else
            append_format(out, "%s\n", info.name);
        return;
    case Operand::F32:
        append_format(out, "%s %f\n", info.name, double(payload_float(uint32_t(in.operand))));
        return;
    case Operand::SHORT_JUMP:
    case Operand::LONG_JUMP:
    case Operand::LOOP_U8:
    case Operand::LOOP_U16:
    case Operand::LOOP_U32:
        append_format(out, "%s %" PRId64 " => %" PRId64 "\n", info.name, in.operand,
                      jump_target(position, in));
        return;
    case Operand::EXTENDED: {
        // The operand is itself an opcode, named from a second table.
        const OpInfo& ext = extended_info(uint8_t(in.operand));
        if (ext.flags & OPF_ASSIGNED) append_format(out, "%s\n", ext.name);
        else append_format(out, "(unknown_extended=%" PRId64 ")\n", in.operand);
        return;
    }
    default: append_format(out, "%s %" PRId64 "\n", info.name, in.operand); return;
    }
}

// A table (with up to three bytes of zero padding before it) starting at or just after pos.
const TableSpan* table_at(const ListingSource& source, const std::vector<TableSpan>& tables,
                          uint32_t pos) {
    for (const TableSpan& t : tables) {
        // The first test also keeps the unsigned subtraction from wrapping. A table at 40 matches
        // from position 37 on, provided the bytes in between are zero.
        if (t.start < pos || t.start - pos > 3) continue;
        bool padding = true;
        for (uint32_t p = pos; p < t.start; p++) padding = padding && source.code[p] == 0;
        if (padding) return &t;
    }
    return nullptr;
}

void render_function(const ListingSource& source, const ListingFunction& f, std::string* out) {
    append_format(out, "\nfunction %s [%s]\n", f.key, source.script_name);
    std::vector<TableSpan> tables;
    uint32_t line = f.first_line;
    // Both ends are clamped to the source, so a record reaching beyond the arrays cannot make the
    // walk read outside them.
    uint32_t line_end = f.line_end < source.line_count ? f.line_end : source.line_count;
    uint32_t end = f.end < source.code_size ? f.end : source.code_size;
    uint32_t pos = f.start;
    while (pos < end) {
        if (const TableSpan* t = table_at(source, tables, pos)) {
            pos = t->end;
            continue;
        }
        while (line < line_end && source.lines[line].position < pos) line++;
        // Several entries may share a position and each gets its own mark. Entries before pos,
        // such as any that fall inside a skipped table, were dropped by the loop above.
        for (; line < line_end && source.lines[line].position == pos; line++)
            append_format(out, "line=%d\n", source.lines[line].line);
        Instruction in;
        append_format(out, "%6u: ", pos);
        if (!decode_instruction(source.code + pos, end - pos, &in)) {
            // Without a whole instruction there is no length to advance by, so this function ends
            // here; render still goes on to the next one.
            out->append("(truncated)\n");
            return;
        }
        if (in.opcode == OP_SWITCH) append_switch(out, source, in, &tables);
        else append_instruction(out, pos, in);
        pos += uint32_t(in.length);
    }
}

bool render(const ListingSource& source, const char* function_key, std::string* out) {
    out->clear();
    if (!source.script_name) {
        out->append(MSG_LISTING_NO_SCRIPT);
        return true;
    }
    bool found = false;
    for (uint32_t i = 0; i < source.function_count; i++) {
        const ListingFunction& f = source.functions[i];
        // A null key selects every function.
        if (function_key && strcmp(function_key, f.key) != 0) continue;
        render_function(source, f, out);
        found = true;
    }
    if (function_key && !found) {
        out->clear();
        out->append("error: unknown function ").append(function_key);
        out->append(" in ").append(source.script_name);
    }
    return true;
}

}  // namespace

// When this returns false, the string may still hold the part of the listing built before memory
// ran out.
bool render_listing(const ListingSource& source, const char* function_key, std::string* out) {
    // std::string reports exhaustion by throwing; the listing turns that into its own result
    // so that no exception leaves the engine.
    try {
        return render(source, function_key, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}
