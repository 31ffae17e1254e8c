// Token processors through the loader: what a processor's edits do to the compilation,
// postprocessors, the natives' answers, reloading, and packed scripts restored by
// __orllines. Scripts come from an in-memory table; processors are Oriel code.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loader/load_script.h"
#include "loader/pack_lines.h"
#include "loader/script_natives.h"
#include "runtime/engine.h"
#include "runtime/format.h"
#include "runtime/native.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

namespace {

// Loads Oriel scripts from memory and compares what they return, or why they fail to load, with
// expected text. A test registers importable scripts with add_script, then loads a text whose
// `use` statements make their process_tokens functions edit its tokens before compilation. load
// and reload rebuild the lookup table and leave the message of a failure in error_, which is empty
// after a success; run calls a function without parameters and renders its result. Processors
// often store findings in a variable of their own script, which the test reads afterwards through
// find_script and run.
class TokenPipeline : public ::testing::Test {
protected:
    TokenPipeline() : heap_(create_script_heap()) {}
    ~TokenPipeline() override { destroy_heap(heap_); }

    // Starts again with an empty Heap and no importable scripts.
    void fresh() {
        // The heap owns the loaded scripts, so Script pointers and values obtained earlier are
        // invalid after this call.
        destroy_heap(heap_);
        heap_ = create_script_heap();
        names_.clear();
        texts_.clear();
    }

    // The suffix is added here, so `use "p"` finds "p.orl". The new script becomes visible at the
    // next load or reload, when the table is rebuilt.
    void add_script(const std::string& name, const std::string& text) {
        names_.push_back(name + ".orl");
        texts_.push_back(text);
    }

    // The default file name is what expected messages such as "t.orl(2): ..." refer to. The error
    // value is read only when the result is null.
    Script* load(const std::string& text, const char* file_name = "t.orl") {
        build_table();
        Value error;
        Script* script = load_script(heap_, text.c_str(), file_name, &error, load_from_table,
                                     table_.data());
        error_ = script ? std::string() : load_error_text(heap_, error);
        return script;
    }

    // Differs from load in calling reload_script, which replaces the code of a script already
    // loaded under that name. A null result means the new text was rejected, with the reason in
    // error_.
    Script* reload(const std::string& text, const char* file_name = "t.orl") {
        build_table();
        Value error;
        Script* script = reload_script(heap_, text.c_str(), file_name, &error, load_from_table,
                                       table_.data());
        error_ = script ? std::string() : load_error_text(heap_, error);
        return script;
    }

    // The load error of `text`, or "OK".
    std::string error_of(const std::string& text, const char* file_name = "t.orl") {
        // The condition runs the load first, so error_ already holds this attempt's message when
        // it is read.
        return load(text, file_name) ? "OK" : error_;
    }

    // Calls a function of the script: its result's text form, or "error: " and the error's.
    std::string run(Script* script, const char* key) {
        // No arguments are passed, so the key has to end in "#0". Strings inside the rendered text
        // keep their quotes, which is why expected results contain escaped ones.
        Value error;
        Value result = run_function(heap_, script, key, &error, 0, nullptr);
        std::string text;
        if (error.value) {
            (void)append_value_text(heap_, error, false, &text);
            return "error: " + text;
        }
        (void)append_value_text(heap_, result, false, &text);
        return text;
    }

    Heap* heap_;
    std::string error_;

private:
    void build_table() {
        // Entries point into the stored strings, and growing the vectors can move those.
        // Rebuilding before each load keeps the pointers valid.
        table_.clear();
        for (size_t i = 0; i < names_.size(); ++i) {
            table_.push_back({names_[i].c_str(), texts_[i].c_str(), uint32_t(texts_[i].size())});
        }
        // The loader callback receives just a pointer without a count, so an entry of nulls marks
        // the end.
        table_.push_back({nullptr, nullptr, 0});
    }

    // Parallel vectors: a script's name and text share the same index.
    std::vector<std::string> names_, texts_;
    std::vector<ScriptTableEntry> table_;
};

// A processor whose body is `body`, with the token record constants, the declarations
// `before` ahead of it and the functions `after` behind it.
std::string processor(const std::string& body, const std::string& before = "",
                      const std::string& after = "") {
    return "const { TOK_type, TOK_off, TOK_len, TOK_line, TOK_SIZE };\n"
           "const { TOK_IDENT, TOK_FUNC_REF, TOK_NUMBER };\nconst KW_FUNCTION = 23;\n" + before +
           "function process_tokens(fname, tokens, src) {\n" + body + "\n}\n" + after;
}

// One field serves both outcomes: a load that fails is compared by its message, a load that
// succeeds by the text of f#0's result.
struct Case {
    const char* name;
    const char* processor_body;
    const char* script;  // after `use "p";`
    const char* expected;  // the result of f#0, or the load error
};

TEST_F(TokenPipeline, ProcessorEdits) {
    // Type and length edits are checked against the source text. Turning '+' into '*' therefore
    // changes the token and the character, giving 6 * 7 = 42. Shortening `abcdef` to three
    // characters still leaves an identifier, `abc`, and yields 4, while lengthening the number 12
    // by one no longer matches what stands there. In the last row, index 4 + TOK_line skips the
    // semicolon's record and reads the line of `function`, 3.
    const Case cases[] = {
        {"untouched", "", "function f() { return 1 + 2; }", "3"},
        {"begins with the statement's semicolon",
         "if (tokens[TOK_type] != ';' || tokens[TOK_line] != 1) return 0, error(\"no\");",
         "function f() { return 7; }", "7"},
        {"rewrites an operator",
         "for (var i = 0; i < length(tokens); i += TOK_SIZE) if (tokens[i] == '+') {"
         " tokens[i] = '*'; src[tokens[i + TOK_off]] = '*'; }",
         "function f() { return 6 + 7; }", "42"},
        {"appends tokens",
         "tokens_parse(tokens, src, \"function g() { return 5; }\", 20);",
         "function f() { return g(); }", "5"},
        {"claims a number where an identifier stands",
         "for (var i = 0; i < length(tokens); i += TOK_SIZE) if (tokens[i] == TOK_IDENT)"
         " tokens[i] = TOK_NUMBER;",
         "\nfunction f() { return 1; }", "t.orl(2): token type mismatch"},
        {"cuts a token short",
         "for (var i = 0; i < length(tokens); i += TOK_SIZE) if (tokens[i] == TOK_NUMBER)"
         " tokens[i + TOK_len] += 1;",
         "function f() {\n return 12; }", "t.orl(2): token length mismatch"},
        {"covers a prefix of an identifier",
         "for (var i = 0; i < length(tokens); i += TOK_SIZE) if (tokens[i] == TOK_IDENT &&"
         " tokens[i + TOK_len] == 6) tokens[i + TOK_len] = 3;",
         "function f() { var abc = 4; return abcdef; }", "4"},
        {"refuses with an error value",
         "return 0, error(\"refused\");", "function f() { return 1; }", "refused"},
        {"leaves a broken array length",
         "array_set_length(tokens, length(tokens) - 1);", "function f() { return 1; }",
         "t.orl(1): invalid token array length (must be divisible by token size)"},
        {"points past the source",
         "tokens[TOK_off] = length(src);", "function f() { return 1; }",
         "t.orl(1): invalid token offset or length"},
        {"puts a zero into the source",
         "src[] = 0;", "function f() { return 1; }", "t.orl(1): invalid null-terminated string"},
        {"errors located by script_line carry the processor's name",
         "return 0, error({script_line(tokens[4 + TOK_line]), \": no functions here\"});",
         "\n\nfunction f() { return 1; }", "t.orl(3): no functions here [p]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the names p and t.orl, so each one needs a heap where neither is loaded
        // yet.
        fresh();
        add_script("p", processor(c.processor_body));
        Script* script = load(std::string("use \"p\";") + c.script);
        std::string got = script ? run(script, "f#0") : error_;
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(TokenPipeline, UseStatementErrors) {
    add_script("noop", "function other() {}");
    // This syntax error lies in the processor itself, so it is reported under bad.orl and not
    // under the script that uses it.
    add_script("bad", "function process_tokens(a, b, c) { return 1 +; }");
    EXPECT_EQ(error_of("use x;"), "t.orl(1): expected script name");
    EXPECT_EQ(error_of("use \"noop\";"), "t.orl(1): function process_tokens#3 not found");
    EXPECT_EQ(error_of("\nuse \"missing\";"), "t.orl(2): script missing not found");
    EXPECT_EQ(error_of("use \"bad\";"), "bad.orl(1): expected value");
    // After the first declaration `use` is no longer accepted as a statement, so the error is that
    // of an unexpected word and noop is not looked up.
    EXPECT_EQ(error_of("const A = 1; use \"noop\";"), "t.orl(1): expected 'function' or 'import' keyword");
    Value error;
    // Called directly because the load helper passes a callback, and this case needs none.
    EXPECT_EQ(load_script(heap_, "use \"x\";", "u.orl", &error, nullptr, nullptr), nullptr);
    EXPECT_STREQ(load_error_text(heap_, error),
                 "u.orl(1): can't import scripts with no load script callback defined");
}

TEST_F(TokenPipeline, LaterUseReadsTheProcessedArray) {
    // The first processor renames `one` to `two`; the second sees its output, starting at
    // its own statement's ";" with the first statement's tokens gone.
    add_script("rename", processor(
        "for (var i = 0; i < length(tokens); i += TOK_SIZE)"
        "  if (tokens[i] == TOK_IDENT && tokens[i + TOK_len] == 3 && src[tokens[i + TOK_off]] == 'o') {"
        "    tokens[i + TOK_off] = length(src); src[] = 't'; src[] = 'w'; src[] = 'o'; }"));
    // The second record must be the function keyword. Were tokens of the first `use` statement
    // still in the array, something else would stand there.
    add_script("check", processor(
        "if (tokens[TOK_type] != ';' || tokens[TOK_SIZE + TOK_type] != KW_FUNCTION)"
        "  return 0, error(\"unexpected start\");"));
    // No function `one` exists, so f compiles only because its call now points at the "two"
    // appended to the source. The length of 3 stays right for the new name.
    Script* script = load("use \"rename\"; use \"check\";\n"
                          "function two() { return 2; } function f() { return one(); }");
    ASSERT_NE(script, nullptr) << error_;
    EXPECT_EQ(run(script, "f#0"), "2");
}

TEST_F(TokenPipeline, PostprocessorsRunNewestFirstOnTheRest) {
    // `second` is registered last and runs first: it sets order to "t.orl:B", and `first` then
    // appends "A" while generating the function. The opposite order could not give "t.orl:BA".
    // `second` also checks that the array begins with the function keyword, so the `use` statement
    // with its semicolon is gone by then.
    add_script("post", processor(
        "script_postprocess(first#4, \"A\"); script_postprocess(second#4, \"B\");",
        "var @order;\n",
        "function first(data, fname, tokens, src) {"
        "  tokens_parse(tokens, src, {\"function order() { return \", token_escape_string({order, data}), \"; }\"}, 1);"
        "}\n"
        "function second(data, fname, tokens, src) {"
        "  if (tokens[TOK_type] != KW_FUNCTION) return 0, error(\"not compacted\");"
        "  order = {fname, \":\", data}; }"));
    Script* script = load("use \"post\";\nfunction f() { return order(); }");
    ASSERT_NE(script, nullptr) << error_;
    EXPECT_EQ(run(script, "f#0"), "\"t.orl:BA\"");

    // Processing itself succeeds here; the error comes from the postprocessor, still stops the
    // load, and is passed on without a file and line.
    add_script("failing", processor(
        "script_postprocess(fails#4, 0);", "",
        "function fails(data, fname, tokens, src) { return 0, error(\"post failed\"); }"));
    EXPECT_EQ(error_of("use \"failing\"; function f() {}", "t2.orl"), "post failed");
    // A postprocessor takes four parameters, data first, while process_tokens takes three. The
    // mismatch is found at registration.
    add_script("wrong", processor("script_postprocess(process_tokens#3, 0);"));
    EXPECT_EQ(error_of("use \"wrong\"; function f() {}", "t3.orl"),
              "invalid number of parameters in provided callback");
}

TEST_F(TokenPipeline, RestartReadsTheProcessedTokensWithoutRunningProcessorsAgain) {
    // The if-body is too long for a short jump: the script compiles a second time, from the
    // tokens the first attempt was left with.
    add_script("counted", processor("runs += 1; script_postprocess(post#4, 0);",
                                    "var @runs;\n",
                                    "function post(d, f, t, s) { tokens_parse(t, s, \"function p() { return 9; }\", 1); }\n"
                                    "function runs() { return runs; }"));
    std::string body;
    // 400 additions make the body long enough and also give the first expected number, since a
    // starts at 0 and is raised once per copy.
    for (int i = 0; i < 400; ++i) body += "a = a + 1;";
    Script* script = load("use \"counted\";\nfunction f() { var a = 0; if (a == 0) {" + body +
                          "} return [a, p()]; }");
    ASSERT_NE(script, nullptr) << error_;
    EXPECT_EQ(run(script, "f#0"), "[400, 9]");
    // Two compilations but a single run. The 9 from p() above likewise shows that the function
    // added by the postprocessor survives into the second attempt.
    EXPECT_EQ(run(find_script(heap_, "counted.orl"), "runs#0"), "1");
}

TEST_F(TokenPipeline, ScriptQueryAnswers) {
    add_script("lib/base", "const SHARED = 9;");
    // An @ keeps variables and functions out of the answer, but constants are listed with it, as
    // "@B" and "@F". The imported C is answered as value, script and original name, the enumerated
    // constants count from 0, and pub appears once per parameter count.
    add_script("lib/q", "import \"lib/base\" : b;\n"
                        "const A = 1;\nconst @B = \"two\";\nconst C = b:SHARED;\nconst { E, @F };\n"
                        "var y, @hidden, x;\n"
                        "function pub() {} function @priv() {} function pub(a) {}");
    // The second query names an unknown script; its error arrives as the second result, so the
    // processor carries on and stores it with the other answers.
    add_script("ask", processor(
        "var name = [], consts = {}, vars = [], funcs = [];"
        "script_query(\"lib/q\", name, consts, vars, funcs);"
        "var (r, e) = script_query(\"lib/none\", null, null, null, null);"
        "answers = [name, consts, vars, funcs, e];",
        "var @answers;\n", "function answers() { return answers; }"));
    // The loaded script has no functions of its own. Loading it is enough to run the processor,
    // whose stored answers are then read from ask.orl.
    ASSERT_NE(load("use \"ask\";"), nullptr) << error_;
    EXPECT_EQ(run(find_script(heap_, "ask.orl"), "answers#0"),
              "[[\"lib/q.orl\"], { \"A\": 1, \"@B\": \"two\", \"C\": [9, \"lib/base.orl\", "
              "\"SHARED\"], \"E\": 0, \"@F\": 1 }, [\"y\", \"x\"], [\"pub#0\", \"pub#1\"], "
              "[\"script lib/none not found\", [\"script_query#5\", \"process_tokens#3 (ask.orl:6)\"]]]");
}

TEST_F(TokenPipeline, ScriptCompileResultsAndErrorPrefix) {
    // Three compilations: from text, from text with an error, and from tokens. The first yields
    // just k#0, because @h is private yet still callable from k: 30 + 1 = 31. The error begins
    // with "(3)" and no file name. The tokens in `more` refer to text appended to src, so both
    // must be passed together.
    add_script("gen", processor(
        "var fns = script_compile(\"function @h() { return 1; }\\nfunction k() { return 30 + h(); }\");"
        "var (r, e) = script_compile(\"function a() {}\\n\\nfunction b( {}\");"
        "var more = [];"
        "tokens_parse(more, src, \"function t2() { return 4; }\", 1);"
        "var fns2 = script_compile(more, src);"
        "keep = [fns, e[0], fns2];", "var @keep;\n",
        "function kept() { return [(keep[0]{\"k#0\"})(), keep[1], length(keep[0]), (keep[2]{\"t2#0\"})()]; }"));
    Script* script = load("use \"gen\";");
    ASSERT_NE(script, nullptr) << error_;
    Value error;
    Script* gen = find_script(heap_, "gen.orl");
    ASSERT_NE(gen, nullptr);
    EXPECT_EQ(run(gen, "kept#0"), "[31, \"(3): expected ')' or parameter name\", 1, 4]");
    EXPECT_NE(find_script(heap_, "oriel:compile/1.orl"), nullptr);
    // The number is 3 although two compilations succeeded, so the failed one in between used up a
    // number too.
    EXPECT_NE(find_script(heap_, "oriel:compile/3.orl"), nullptr);
    (void)error;
}

TEST(ScriptNatives, RegisteredInOrderRightAfterTheCoreNatives) {
    Heap* core = create_heap();
    Heap* heap = create_script_heap();
    const char* keys[] = {"tokens_parse#4", "tokens_parse#6", "token_parse_string#1",
                          "token_parse_string#3", "token_escape_string#1", "script_query#5",
                          "script_line#1", "script_line#4", "script_postprocess#2",
                          "script_compile#1", "script_compile#2"};
    // Numbering continues from the count of core natives, so the first key is expected at exactly
    // that index and each later one directly after it.
    int32_t index = int32_t(core->program.natives.size());
    for (const char* key : keys) {
        const NativeRecord* native = find_native(heap, key);
        ASSERT_NE(native, nullptr) << key;
        EXPECT_EQ(native->index, index++) << key;
    }
    // Catches a native registered behind the last listed key, which the loop would not notice.
    EXPECT_EQ(int32_t(heap->program.natives.size()), index);
    destroy_heap(core);
    destroy_heap(heap);
}

TEST_F(TokenPipeline, NativesRefuseOutsideProcessing) {
    // These calls run from f after its script has finished loading, when no token processing is
    // active. Each has to fail for that reason, even where its arguments would be wrong as well.
    const char* calls[] = {
        "tokens_parse([], \"\", \"x\", 1)", "tokens_parse([], \"\", \"x\", 0, 1, 1)",
        "token_parse_string(\"'a'\")", "token_parse_string(\"'a'\", 0, 3)",
        "token_escape_string(\"a\")", "script_query(\"x\", 0, 0, 0, 0)", "script_line(1)",
        "script_line(\"f\", [], \"\", 1)", "script_postprocess(f#0, 0)",
        "script_compile(\"\")", "script_compile([], \"\")",
    };
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        // The error is caught as the second result, and its first element is the message without
        // the trace.
        Script* script = load(std::string("function f() { var (r, e) = ") + call +
                                  "; return e[0]; }",
                              (std::string("n") + std::to_string(&call - calls) + ".orl").c_str());
        ASSERT_NE(script, nullptr) << error_;
        EXPECT_EQ(run(script, "f#0"), "\"cannot be called outside token processing\"");
    }
}

TEST_F(TokenPipeline, TextNatives) {
    add_script("text", processor(
        "var out = [];"
        "out[] = token_escape_string(\"a\\tb\\01\\\"'\\\\\\n\\r\");"
        "out[] = token_parse_string(\"\\\"x\\\\u20ACy\\\\00\\\"\");"
        "out[] = token_parse_string(\"ab'cd'\", 2, 4);"
        "var (r, e) = token_parse_string(\"\\\"a\\\" \");  out[] = e[0];"
        "var t = [], s = {\"ab\"};"
        "tokens_parse(t, s, \"x  1.5\\n'q'\", 7); out[] = t; out[] = s;"
        "var (r2, e2) = tokens_parse(t, s, \"\\\"\\C3(\\\"\", 1); out[] = e2[0];"
        "var (r3, e3) = tokens_parse(5, s, \"x\", 1); out[] = e3[0];"
        "got = out;", "var @got;\n", "function got() { return got; }"));
    ASSERT_NE(load("use \"text\";"), nullptr) << error_;
    EXPECT_EQ(run(find_script(heap_, "text.orl"), "got#0"),
              "[\"\\\"a\\\\tb\\\\01\\\\\\\"\\\\'\\\\\\\\\\\\n\\\\r\\\"\", \"x€y\\00\", \"cd\", "
              "\"syntax error\", [0, 2, 1, 7, 4, 5, 3, 7, 5, 9, 3, 8], \"abx  1.5\\n'q'\", "
              "\"syntax error\", \"tokens must be an array\"]");
}

TEST_F(TokenPipeline, ReloadKeepsValuesAndRedirectsFunctions) {
    Script* first = load("var count, @secret;\n"
                         "function bump() { count += 1; return count; }\n"
                         "function which() { return \"old\"; }\n"
                         "function ref() { return which#0; }\n"
                         "function gone() { return \"stays\"; }");
    ASSERT_NE(first, nullptr) << error_;
    // Two calls leave count at 2, the value the reload has to preserve.
    run(first, "bump#0");
    run(first, "bump#0");
    // Taken before the reload, to show further down that an existing reference runs the new code.
    Value old_ref = get_function(heap_, first, "which#0");
    Script* again = reload("var extra, count;\n"
                           "function bump() { count += 10; extra += 1; return [count, extra]; }\n"
                           "function which() { return \"new\"; }\n"
                           "function ref() { return which#0; }");
    // The same Script object is updated, so pointers held by callers stay usable.
    ASSERT_EQ(again, first) << error_;
    // The old count goes on, 2 + 10 = 12, while the new variable extra starts at 0 and becomes 1.
    EXPECT_EQ(run(first, "bump#0"), "[12, 1]");
    Value error;
    Value result = call_function(heap_, old_ref, 0, &error, nullptr);
    std::string text;
    (void)append_value_text(heap_, result, false, &text);
    EXPECT_EQ(text, "\"new\"");
    // The new text has no `gone`, but the old function stays callable.
    EXPECT_EQ(run(first, "gone#0"), "\"stays\"");
    EXPECT_TRUE(first->variables.count("extra"));
    EXPECT_NE(find_script(heap_, "oriel:reload/1"), nullptr);
    // A failed reload leaves the old version running.
    EXPECT_EQ(reload("function which() { return 1 +; }"), nullptr);
    EXPECT_EQ(error_, "t.orl(1): expected value");
    // The rejected text also defined which#0, so this would return something else had the reload
    // been applied in part.
    EXPECT_EQ(run(first, "which#0"), "\"new\"");
}

TEST_F(TokenPipeline, LineTablesMapErrorsAndTraces) {
    // The identity group keeps lines; a shifted group moves them into another file.
    auto table = [](const char* bytes) { return std::string("const @stack_trace_lines = \"") + bytes + "\";\n"; };
    // Serialised [1, 100, "orig.orl", 50, "renamed"] and [1, 100, "orig.orl", 50, null].
    const char* with_name = "\\58\\01\\01\\01\\64\\8Corig.orl\\01\\32\\7Crenamed";
    const char* without = "\\58\\01\\01\\01\\64\\8Corig.orl\\01\\32\\00";
    Script* script = load(table(with_name) + "function f() {\n return error(\"x\"); }", "m1.orl");
    ASSERT_NE(script, nullptr) << error_;
    EXPECT_EQ(run(script, "f#0"), "[\"x\", [\"renamed (orig.orl:52)\"]]");
    EXPECT_EQ(error_of(table(without) + "function f() {\n return 1 +; }"),
              "orig.orl(52): expected value");
    // script_line finds the table among the tokens of the script being processed.
    add_script("lines", processor("got = [script_line(3), script_line(\"other.orl\", tokens, src, 3),"
                                  " script_line(\"other.orl\", tokens, src, 200)];",
                                  "var @got;\n", "function got() { return got; }"));
    ASSERT_NE(load("use \"lines\";\n" + table(with_name), "m2.orl"), nullptr) << error_;
    EXPECT_EQ(run(find_script(heap_, "lines.orl"), "got#0"),
              "[\"orig.orl(52)\", \"orig.orl(52)\", \"other.orl(200)\"]");
}

std::string read_source(const char* relative) {
    // Without the variable the path is relative to the working directory. A file that cannot be
    // opened gives an empty string, which the caller checks for.
    const char* root = std::getenv("ORIEL_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(TokenPipeline, PackedScriptsReportOriginalLines) {
    std::string orllines = read_source("scripts/__orllines.orl");
    ASSERT_FALSE(orllines.empty());
    // The packed script uses this processor, so it must be importable before the load.
    add_script("__orllines", orllines);
    std::string original = std::string(LINE_PROCESSOR_USE) +
                           "\n// a comment\n\nfunction f()\n{\n    var a = [];\n\n\n"
                           "    return a[3];  /* line 9 */\n}\n";
    for (int gap = 0; gap < 40; ++gap) original += "\n";
    original += "function g() {\n  return h(); }\nfunction h() { return error(\"deep\"); }\n";
    std::string packed;
    ASSERT_TRUE(pack_script_lines(original, &packed));
    EXPECT_EQ(packed.find('\n'), std::string::npos);
    Script* script = load(packed, "packed.orl");
    ASSERT_NE(script, nullptr) << error_;
    EXPECT_EQ(run(script, "f#0"), "error: [\"array out of bounds access\", [\"f#0 (packed.orl:9)\"]]");
    EXPECT_EQ(run(script, "g#0"),
              "[\"deep\", [\"h#0 (packed.orl:53)\", \"g#0 (packed.orl:52)\"]]");
    std::string broken = original;
    broken.replace(broken.find("return a[3];"), 12, "return a[3]");
    ASSERT_TRUE(pack_script_lines(broken, &packed));
    EXPECT_EQ(error_of(packed), "t.orl(10): expected ';'");
    // The text does not contain the line processor's `use` statement, and packing reports false
    // for it.
    std::string not_for_it = "function f() {}";
    EXPECT_FALSE(pack_script_lines(not_for_it, &packed));
}

}  // namespace
