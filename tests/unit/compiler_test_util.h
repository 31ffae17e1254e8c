// Helpers for compiler tests: a Heap with a table of importable scripts, and the texts a
// test compares: the load error line and the code listing.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "frontend/script_listing.h"
#include "loader/load_script.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

class CompilerFixture {
public:
    CompilerFixture() : heap_(create_heap()) {}
    ~CompilerFixture() { destroy_heap(heap_); }

    Heap* heap() { return heap_; }

    // Makes `text` importable as `name` (without extension).
    void add_script(const std::string& name, const std::string& text) {
        names_.push_back(name + ".orl");
        texts_.push_back(text);
    }

    // Starts again with an empty Heap (the importable scripts stay).
    void reset() {
        destroy_heap(heap_);
        heap_ = create_heap();
    }

    // Loads `text` as t.orl; returns the script or nullptr with the error in error_text().
    Script* load(const std::string& text, const char* file_name = "t.orl") {
        table_.clear();
        for (size_t i = 0; i < names_.size(); ++i) {
            table_.push_back({names_[i].c_str(), texts_[i].c_str(), uint32_t(texts_[i].size())});
        }
        table_.push_back({nullptr, nullptr, 0});
        Value error;
        Script* script = load_script(heap_, text.c_str(), file_name, &error, load_from_table,
                                     table_.data());
        error_ = script ? std::string() : load_error_text(heap_, error);
        return script;
    }

    const std::string& error_text() const { return error_; }

    // The load error of `text` in a fresh Heap, or "OK".
    std::string error_of(const std::string& text) {
        reset();
        return load(text) ? "OK" : error_;
    }

    // The listing of one function of a script compiled from `text`, with code positions
    // counted from the script's start (position 1 is its first function's check_stack), so
    // that expectations do not depend on how many natives the Heap has.
    std::string listing(const std::string& text, const char* key) {
        reset();
        uint32_t origin = uint32_t(heap_->program.code.size()) - 1;
        Script* script = load(text);
        if (!script) return "LOAD ERROR: " + error_;
        std::string out;
        if (!list_script_code(heap_, script, key, &out)) return "LISTING FAILED";
        return rebase_positions(out, origin);
    }

    static std::string rebase_positions(const std::string& listing, uint32_t origin) {
        static const std::regex position(R"((^ *|=> |table_start=|table_end=|default=)(\d+))",
                                         std::regex::multiline);
        std::string out;
        auto last = listing.cbegin();
        for (std::sregex_iterator it(listing.begin(), listing.end(), position), end; it != end;
             ++it) {
            const std::smatch& m = *it;
            out.append(last, m[0].first);
            std::string number = std::to_string(std::stoul(m[2].str()) - origin);
            std::string prefix = m[1].str();
            if (!prefix.empty() && prefix.back() == ' ' && prefix.find('=') == std::string::npos) {
                // Keep the listing's six-wide position column.
                out.append(std::string(6 - std::min<size_t>(6, number.size()), ' '));
            } else {
                out.append(prefix);
            }
            out.append(number);
            last = m[0].second;
        }
        out.append(last, listing.cend());
        return out;
    }

private:
    Heap* heap_;
    std::vector<std::string> names_, texts_;
    std::vector<ScriptTableEntry> table_;
    std::string error_;
};
