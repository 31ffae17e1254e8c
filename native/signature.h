// Call signatures: optional prefixes, a return letter and one letter per parameter, and the
// conversions between script values and native values that each letter stands for.
//
//   i  32-bit integer     one integer
//   l  64-bit integer     two integers (low, high)
//   n  native long        two integers (low, high); 64 bits on this build
//   f  float              one float
//   d  double             two integers holding its bits (low, high)
//   p  pointer            a pointer or memory handle, or null
//   v  void               (results only)
//
// The standard-call prefix "$" and the "+" prefix are accepted and change nothing on this
// platform, which has one C calling convention.
#pragma once

#include <ffi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/oriel.h"

struct Signature {
    char result = 'v';
    std::string parameters;
    std::vector<ffi_type*> types;  // of the parameters
    ffi_cif cif;

    // The number of script values the parameters take.
    int32_t script_arguments() const;
};

// Parses and prepares a signature; false (with *message) for an unknown letter or a
// signature without a return letter.
bool parse_signature(const std::string& text, Signature* out, const char** message);

// A native value of any letter, big enough for libffi's return rules.
union NativeValue {
    int32_t i;
    int64_t l;
    float f;
    double d;
    void* p;
    ffi_arg widened;  // integer results narrower than a register come back widened
};

// Reads the script values of one parameter (letter) into *out; false with an error set.
bool read_native_argument(Heap* heap, Value* error, char letter, const Value* values,
                          NativeValue* out);

// The script form of a native result (64-bit kinds: low as the result, high in *error).
Value native_result(Heap* heap, Value* error, char letter, const NativeValue& value);

// The script values of a native argument received by a callback: one or two.
int32_t script_values_of(Heap* heap, char letter, const void* native, Value* out);

// Stores a script result into a callback's native result slot.
void store_callback_result(Heap* heap, char letter, Value result, Value high_word, void* out);
