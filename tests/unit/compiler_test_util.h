// Helpers for compiler tests: a Heap with a table of importable scripts, and the texts a
// test compares: the load error line and the code listing.
#pragma once

#include <string>
#include <vector>

#include "frontend/script_listing.h"
#include "loader/load_script.h"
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

    // The listing of one function of a script compiled from `text`.
    std::string listing(const std::string& text, const char* key) {
        reset();
        Script* script = load(text);
        if (!script) return "LOAD ERROR: " + error_;
        std::string out;
        if (!list_script_code(heap_, script, key, &out)) return "LISTING FAILED";
        return out;
    }

private:
    Heap* heap_;
    std::vector<std::string> names_, texts_;
    std::vector<ScriptTableEntry> table_;
    std::string error_;
};
