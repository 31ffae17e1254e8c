// Load errors of the compiler: each message family with the line it is reported at, as the
// one line of text a script author sees.

#include <gtest/gtest.h>

#include "compiler_test_util.h"

namespace {

// One script and the exact text its load must give. The expected text includes the file name and
// line, so a right message at the wrong line fails too.
struct ErrorCase {
    const char* source;
    const char* expected;  // "OK" when the script must compile
};

// The cases share one fixture, so scripts added to it beforehand can be imported by each of them.
// EXPECT lets the rest of the list run after a mismatch, and the source is printed because the
// loop gives failing cases the same line number.
void check_cases(CompilerFixture& f, const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) EXPECT_EQ(f.error_of(c.source), c.expected) << c.source;
}

// Covers the top level of a script, where order matters: an import after a variable and a variable
// after a function are both refused. A function is identified by name and parameter count, so f(a)
// and f(a, b) may coexist while f(a) and f(b) are duplicates. In a constant group each name takes
// the previous value plus one, so a name following 2147483647 overflows.
TEST(CompilerErrors, Declarations) {
    CompilerFixture f;
    // The @ keeps SECRET inside lib: an importing script that asks for l:SECRET gets the same
    // message as for a name that does not exist.
    f.add_script("lib", "const PUBLIC = 5; const @SECRET = 6; var shared; function api() {}");
    // Shares its names with lib on purpose, so that a script importing both makes a plain PUBLIC
    // ambiguous.
    f.add_script("other", "const PUBLIC = 7; var shared; function api() {}");
    check_cases(f, {
        {"const { A, B, C }; function f() { return C; }", "OK"},
        {"const { M = 2147483647, N };", "t.orl(1): integer overflow in autoincrement constant"},
        {"const { S = \"x\" };", "t.orl(1): expected integer constant"},
        {"const S = \"x\"; const F = -1.5;", "OK"},
        {"const A = 1;\nconst A = 2;", "t.orl(2): duplicate constant"},
        {"const A = ;", "t.orl(1): expected integer, float or string constant"},
        {"const A 1;", "t.orl(1): expected '='"},
        {"const B = A;", "t.orl(1): unknown constant name"},
        {"import \"lib\": l; const B = l:PUBLIC; const C = l:SECRET;",
         "t.orl(1): unknown constant name"},
        {"import \"lib\"; import \"other\"; const B = PUBLIC;",
         "t.orl(1): declaration of constant in multiple imports"},
        {"const { A, B\n C };", "t.orl(2): expected ',' or '}'"},
        {"var a = 1;", "t.orl(1): expected ';'"},
        {"var a, a;", "t.orl(1): duplicate local variable"},
        {"import \"lib\";\nvar a;\nimport \"other\";",
         "t.orl(3): expected 'function' or 'import' keyword"},
        {"function f() {}\nvar a;", "t.orl(2): expected 'function' keyword"},
        {"import \"lib\"; import \"lib\";", "t.orl(1): duplicate import"},
        {"import lib;", "t.orl(1): expected script name"},
        {"import \"a\\00b\";", "t.orl(1): invalid import script name"},
        {"import \"lib\" : ;", "t.orl(1): expected identifier"},
        {"import \"lib\"", "t.orl(1): expected ';'"},
        {"\n\nimport \"missing\";", "t.orl(3): script missing not found"},
        {"function f(a, a) {}", "t.orl(1): duplicate parameter name"},
        {"function f(a) {} function f(a, b) {}", "OK"},
        {"function f(a) {}\nfunction f(b) {}", "t.orl(2): duplicate function name"},
        {"function g(x);", "t.orl(1): native function not present"},
        {"function f(a b) {}", "t.orl(1): expected ')', ',' or parameter name"},
        {"function f(a,) {}", "t.orl(1): expected parameter name"},
        {"function f(1) {}", "t.orl(1): expected ')' or parameter name"},
        {"function f {}", "t.orl(1): expected '('"},
        {"function f() return;", "t.orl(1): expected '{' or ';'"},
        {"function () {}", "t.orl(1): expected identifier"},
        {"x = 1;", "t.orl(1): expected 'function' or 'import' keyword"},
    });
}

// A script may define a constant named true, so that name is not reserved. A constant reached
// through an import prefix works both in a constant declaration and inside an expression.
TEST(CompilerErrors, ConstantsAndBuiltInNames) {
    CompilerFixture f;
    f.add_script("lib", "const PUBLIC = 5;");
    check_cases(f, {
        {"const true = 7; function f() { return true; }", "OK"},
        {"import \"lib\": l; const B = l:PUBLIC; function f() { return B + l:PUBLIC; }", "OK"},
        {"function f() { return nothing; }", "t.orl(1): undefined variable name"},
    });
}

// Covers scopes, loops and switches. A name may not be declared again while an outer scope still
// holds it, but blocks that follow one another may reuse it, and a for variable ends with its
// loop. break is accepted in a loop or a switch, while continue needs a loop, so continue directly
// in a switch is an error.
TEST(CompilerErrors, Statements) {
    CompilerFixture f;
    // Order matters in the switch cases: 5..5 is refused because a range needs two different ends,
    // and 3 collides with 1..5 although the two labels are written differently. The line in the
    // expected text is that of the offending declaration or token, which is why several sources
    // spread over lines: in the two-result case the error is at 3, where var (v, e) stands, and
    // not at the later default label.
    check_cases(f, {
        {"function f(x) { var y; if (x) y = 1; else y = 2; }",
         "t.orl(1): expected statement or '}'"},
        {"function f(x) { var y; if (x) { y = 1; } else y = 2; }", "OK"},
        {"function f() { break; }", "t.orl(1): no loop or switch in current scope"},
        {"function f(x) { switch (x) { case 1: continue; } }", "t.orl(1): no loop in current scope"},
        {"function f() { while (1) { continue; break; } }", "OK"},
        {"function f() { for (var i = 0; i < 3; i++) { } var i = 0; }", "OK"},
        {"function f(x) { var x; }", "t.orl(1): duplicate variable name in current scope"},
        {"function f() { var a; { var a; } }", "t.orl(1): duplicate variable name in current scope"},
        {"function f() { { var a; } { var a; } }", "OK"},
        {"function f() { do x(); while (1); }", "t.orl(1): expected '{'"},
        {"function f() { do { } until (1); }", "t.orl(1): expected 'while'"},
        {"function f() { if 1 {} }", "t.orl(1): expected '('"},
        {"function f() { if (1; }", "t.orl(1): expected ')'"},
        {"function f() { if (1) }", "t.orl(1): expected statement"},
        {"function f() { return 1 }", "t.orl(1): expected ';'"},
        {"function f(x) {\n switch (x) { }\n}", "t.orl(2): empty switch"},
        {"function f(x) { switch (x) { default: default: } }", "t.orl(1): duplicate default case"},
        {"function f(x) { switch (x) { case 1: case 1: } }", "t.orl(1): duplicate case value"},
        {"function f(x) { switch (x) { case 1..5: case 3: } }", "t.orl(1): intersection of ranges"},
        {"function f(x) { switch (x) { case 5..5: } }", "t.orl(1): invalid range"},
        {"function f(x) { switch (x) { case y: } }", "t.orl(1): unknown constant name"},
        {"function f(x) { switch (x) { case \"s\": } }", "t.orl(1): expected integer constant"},
        {"function f(x) { switch (x) { case 1 } }", "t.orl(1): expected ':'"},
        {"function f(x) { switch (x) { ) } }",
         "t.orl(1): expected statement, 'case', 'default' or '}'"},
        // A variable declared directly in a case before another label: the jump to that label
        // would skip its slot. Reported at the declaration; a braced block or the last case is
        // fine.
        {"function f(kind, p) { switch (kind) {\n case 0: var a = 10; return p;\n"
         " case 1: return p; } }",
         "t.orl(2): variable declaration in switch case needs its own block"},
        {"function f(kind, p) { switch (kind) {\n case 0: var a = 10; break;\n"
         " case 1: break; } return p; }",
         "t.orl(2): variable declaration in switch case needs its own block"},
        {"function f(kind) { switch (kind) {\n case 0: p();\n var (v, e) = p();\n default: } }"
         "\nfunction p() {}",
         "t.orl(3): variable declaration in switch case needs its own block"},
        {"function f(kind, p) { switch (kind) { case 0: { var a = 10; return p; } case 1: return p; } }",
         "OK"},
        {"function f(kind, p) { switch (kind) { case 1: return p; case 0: var a = 10; return p; } }",
         "OK"},
        {"function f() { for (;;) { } }", "OK"},
        {"function f() { for (var i = 0 i < 3; i++) { } }", "t.orl(1): expected ';' or ','"},
        {"function f() {", "t.orl(1): expected statement or '}'"},
        {"function f() { \xC3 }", "t.orl(1): expected statement or '}'"},
    });
}

// Covers operators, calls and literals. The minus sign belongs to a decimal literal, so
// -2147483648 is accepted although 2147483648 alone is out of range; the hexadecimal -0x80000000
// does not get this allowance. Assigning to two variables needs a function call as the last
// expression, and built-ins with two results such as mul64 count as one.
TEST(CompilerErrors, Expressions) {
    CompilerFixture f;
    check_cases(f, {
        {"function f() { 1 = 2; }", "t.orl(1): invalid assignment destination"},
        {"function f(a) { a + 1 = 2; }", "t.orl(1): invalid assignment destination"},
        {"function f() { x; }", "t.orl(1): undefined variable name"},
        {"function f() { return ; }", "OK"},
        {"function f() { return (1; }", "t.orl(1): expected ')'"},
        {"function f(a) { return a[1; }", "t.orl(1): expected ']'"},
        {"function f(a) { return a{1; }", "t.orl(1): expected '}'"},
        {"function f(a) { return a ? 1; }", "t.orl(1): expected ':'"},
        {"function f(a) { return g(a; }", "t.orl(1): expected ')' or ','"},
        {"function f(a) { return [1 2]; }", "t.orl(1): expected ','"},
        {"function f(a) { return { 1: 2 3 }; }", "t.orl(1): expected ','"},
        {"function f(a) { return ); }", "t.orl(1): expected value"},
        {"function f(a) { return a->X; }", "t.orl(1): unknown constant name"},
        {"const S = \"s\"; function f(a) { return a->S; }", "t.orl(1): constant must be integer"},
        {"function f(a) { return a->1; }", "t.orl(1): expected named constant"},
        {"function f(a, b, c) { return { a + b * c }; }",
         "t.orl(1): can't mix additive and multiplicative operations in a single extended operator"},
        {"function f(a, b, c) { return { a * b + c }; }",
         "t.orl(1): can't mix additive and multiplicative operations in a single extended operator"},
        {"function f(a, b) { return { a < b * 2 }; }", "t.orl(1): expected '}'"},
        {"function f(a, b) { return { a * 2.0 }; }", "OK"},
        {"function f() { return min(1, 2, 3); }",
         "t.orl(1): improper number of function parameters"},
        {"function min(a, b, c) {} function f() { return min(1, 2, 3); }",
         "t.orl(1): improper number of function parameters"},
        {"function f() { var (v, e) = 1 + 2; }", "t.orl(1): last expression must be function call"},
        {"function f() { var (v, e) = g(); } function g() {}", "OK"},
        {"function f() { var (v, e) = mul64(2, 3); }", "OK"},
        {"function f() { var (v, v) = g(); } function g() {}",
         "t.orl(1): duplicate variable name in current scope"},
        {"function f() { var v, e; (v, e) = g(); (v, x) = g(); } function g() {}",
         "t.orl(1): undefined variable name"},
        {"function f() { var (v e) = g(); }", "t.orl(1): expected ','"},
        {"function f() { var (v, e) g(); }", "t.orl(1): expected '='"},
        {"function f() {\n  g();\n}", "t.orl(2): undefined function"},
        {"function f() { return g(); } function g() { return 1; }", "OK"},
        {"function f() { return g#0; } function g() { return 1; }", "OK"},
        {"function f() { return h#0; }", "t.orl(1): undefined function"},
        {"function f() { return { var t = 5; = t * 2 }; }", "OK"},
        {"function f() { return @missing(1); }", "OK"},
        {"function f() { var (v, e) = @missing(1); }", "OK"},
        {"function f() { return 2147483648; }", "t.orl(1): integer constant out of range"},
        {"function f() { return -2147483648; }", "OK"},
        {"function f() { return -0x80000000; }", "t.orl(1): hexadecimal constant out of range"},
        {"function f() { return 'ab' + ''; }", "t.orl(1): empty char literal"},
        {"function f() { return \"open; }", "t.orl(1): unclosed string literal"},
    });
}

// Covers what an import makes visible and which file an error is charged to. A hidden name is
// reported as undefined, the same as one that does not exist, so a script cannot tell the two
// apart.
TEST(CompilerErrors, ImportsAndVisibility) {
    CompilerFixture f;
    // a and b import each other, so loading either would go round without end; the import depth
    // limit stops it, and the error names a.orl, not the script that was being loaded.
    f.add_script("a", "import \"b\"; function fa() {}");
    f.add_script("b", "import \"a\"; function fb() {}");
    // In a list the @ applies to the single name after it: pub stays visible and priv does not.
    f.add_script("lib", "var pub, @priv; function api() {} function @hidden() {}");
    // Names do not pass through an import: a script that imports inner sees its functions but not
    // the api that inner got from lib.
    f.add_script("inner", "import \"lib\"; function inner() {}");
    // An added script is compiled when something imports it, so this one does not disturb the
    // other cases. Its error carries its own file name and line, although a different script was
    // being loaded.
    f.add_script("broken", "function x( {}");
    check_cases(f, {
        {"import \"lib\"; function f() { api(); pub = 1; }", "OK"},
        {"import \"lib\"; function f() { hidden(); }", "t.orl(1): undefined function"},
        {"import \"lib\"; function f() { priv = 1; }", "t.orl(1): undefined variable name"},
        {"import \"inner\"; function f() { api(); }", "t.orl(1): undefined function"},
        {"import \"lib\": l; function f() { return l:api(); }", "OK"},
        {"import \"lib\": l; function f() { return l:hidden#0; }",
         "t.orl(1): undefined function name"},
        {"import \"broken\";", "broken.orl(1): expected ')' or parameter name"},
        {"import \"a\";", "a.orl(1): maximum import recursion limit reached"},
    });
}

// A failed load has to undo whatever it had already added to the heap. A good script is loaded
// first, so the sizes compared afterwards are not zero and the test also shows that the earlier
// script survives the cleanup.
TEST(CompilerErrors, FailedScriptLeavesNothingBehind) {
    CompilerFixture f;
    Heap* heap = f.heap();
    ASSERT_NE(f.load("function ok() { return \"kept\"; }", "first.orl"), nullptr);
    // Taken after the good load and before the bad one; these are the values the failed load has
    // to restore.
    size_t code = heap->program.code.size(), functions = heap->program.functions.size();
    size_t lines = heap->program.lines.size();
    int32_t globals = heap->global_length;
    // The error comes late on purpose. By the time x( } fails, the global v, the whole of f and
    // its literal "lost" have been taken in, so each of them has something to roll back.
    EXPECT_EQ(f.load("var v; function f() { return \"lost\"; } function g() { x( }", "bad.orl"),
              nullptr);
    EXPECT_EQ(f.error_text(), "bad.orl(1): expected value");
    EXPECT_EQ(heap->program.code.size(), code);
    EXPECT_EQ(heap->program.functions.size(), functions);
    EXPECT_EQ(heap->program.lines.size(), lines);
    EXPECT_EQ(heap->global_length, globals);
    // The name must not stay registered either, or a later load of bad.orl would find the failed
    // script in place of compiling a corrected source.
    EXPECT_EQ(find_script(heap, "bad.orl"), nullptr);
    // The failed script's literal is no longer pinned: a collection may take it.
    collect_heap(heap);
    Value kept;
    std::string text = "kept";
    // A fresh string with the same text is used to look up the constant. The entry found must
    // carry SLOT_STATIC, which shows that the literal of the good script is still pinned after the
    // collection, so the cleanup released no more than the failed script's own strings.
    Value probe = create_string(heap, text.c_str(), 4);
    ASSERT_EQ(get_const_string(heap, heap, probe, 0, -1, &kept), 0);
    EXPECT_TRUE(heap->slots[kept.value].flags & SLOT_STATIC);
}

// A script is known by its file name, and the name is looked up before the source is compiled.
// Changed text under a loaded name therefore has no effect until the heap is started over.
TEST(CompilerErrors, SameFileNameReturnsFirstScript) {
    CompilerFixture f;
    Script* first = f.load("function a() {}", "x.orl");
    ASSERT_NE(first, nullptr);
    // The text is not valid in the language, so getting the first pointer back without an error
    // proves that it was never compiled.
    EXPECT_EQ(f.load("this is not even a script", "x.orl"), first);
    // A function reference is the function's number plus FUNCREF_BASE, which keeps it apart from
    // the bare number stored in the script's map.
    EXPECT_EQ(get_function(f.heap(), first, "a#0").value,
              FUNCREF_BASE + first->functions.at("a#0"));
    // An unknown name gives 0 and no error, so callers have to test for 0 before they use the
    // reference.
    EXPECT_EQ(get_function(f.heap(), first, "b#0").value, 0);
}

}  // namespace
