/*
 * Translates between script values and native values as directed by a signature of one-letter
 * types. parse_signature checks the text and prepares the libffi call description. For calls into
 * native code, read_native_argument converts each argument and native_result the outcome; for
 * callbacks the direction is reversed, with script_values_of and store_callback_result. The
 * letters l, n and d take two script integers, low word first, and the others take one.
 */
#include "native/signature.h"

#include <cstring>

#include "native/native_handles.h"

namespace {

// The null for an unknown letter is what parse_signature relies on to reject bad text.
ffi_type* type_of(char letter) {
    switch (letter) {
        case 'i': return &ffi_type_sint32;
        case 'l': return &ffi_type_sint64;
        case 'n': return &ffi_type_slong;
        case 'f': return &ffi_type_float;
        case 'd': return &ffi_type_double;
        case 'p': return &ffi_type_pointer;
        case 'v': return &ffi_type_void;
        default: return nullptr;
    }
}

int32_t values_taken(char letter) { return letter == 'l' || letter == 'n' || letter == 'd' ? 2 : 1; }

uint64_t words_of(const Value* values) {
    return uint64_t(uint32_t(values[1].value)) << 32 | uint32_t(values[0].value);
}

}  // namespace

// Counts script values, not parameters: "idp" needs 1 + 2 + 1 = 4.
int32_t Signature::script_arguments() const {
    int32_t count = 0;
    for (char letter : parameters) count += values_taken(letter);
    return count;
}

// The first letter after any leading '$' or '+' is the result, the rest are parameters: "vip"
// returns nothing and takes an integer and a pointer. The output is overwritten along the way, so
// it is usable only after true.
bool parse_signature(const std::string& text, Signature* out, const char** message) {
    size_t start = 0;
    while (start < text.size() && (text[start] == '$' || text[start] == '+')) ++start;
    if (start == text.size()) {
        *message = "invalid signature";
        return false;
    }
    out->result = text[start];
    out->parameters = text.substr(start + 1);
    out->types.clear();
    if (!type_of(out->result)) {
        *message = "invalid signature";
        return false;
    }
    for (char letter : out->parameters) {
        ffi_type* type = type_of(letter);
        // Void has a libffi type but no value, so it is allowed only as the result.
        if (!type || letter == 'v') {
            *message = "invalid signature";
            return false;
        }
        out->types.push_back(type);
    }
    // libffi keeps the pointer to the type array rather than copying it. The vector must therefore
    // stay alive and unchanged as long as the cif is used.
    if (ffi_prep_cif(&out->cif, FFI_DEFAULT_ABI, unsigned(out->types.size()), type_of(out->result),
                     out->types.empty() ? nullptr : out->types.data()) != FFI_OK) {
        *message = "invalid signature";
        return false;
    }
    return true;
}

bool read_native_argument(Heap* heap, Value* error, char letter, const Value* values,
                          NativeValue* out) {
    // Clears the whole value, so that a narrow store such as a 4-byte integer leaves no stray
    // bytes beside it.
    std::memset(out, 0, sizeof *out);
    switch (letter) {
        case 'i':
            if (values[0].is_ref) break;
            out->i = values[0].value;
            return true;
        case 'l': case 'n': case 'd':
            if (values[0].is_ref || values[1].is_ref) break;
            // A double arrives as its raw bits in two integers, so it is stored through the
            // integer field without conversion.
            out->l = int64_t(words_of(values));
            return true;
        case 'f':
            // Integers are accepted for a float parameter and converted, so 3 is passed as 3.0f.
            if (is_float_value(values[0])) out->f = value_to_float(values[0]);
            else if (!values[0].is_ref) out->f = float(values[0].value);
            else break;
            return true;
        case 'p': {
            NativeAddress where;
            // Returns at once instead of breaking out, because the error has already been set and
            // must not be replaced by the general one below.
            if (!read_pointer_argument(heap, error, values[0], &where)) return false;
            out->p = where.address;
            return true;
        }
        default: break;
    }
    native_fail(heap, error, "argument does not match the signature");
    return false;
}

Value native_result(Heap* heap, Value* error, char letter, const NativeValue& value) {
    switch (letter) {
        // libffi returns integers narrower than a register widened to ffi_arg, so the result is
        // read at that width and cut back to 32 bits.
        case 'i': return int_value(int32_t(value.widened));
        case 'l': case 'n': case 'd': return result_words(error, uint64_t(value.l));
        case 'f': return float_value(value.f);
        case 'p': return create_pointer_handle(heap, value.p);
        default: return NONE_VALUE;
    }
}

// Returns how many slots were filled, so the caller can advance; out needs room for two. The
// copies through memcpy make no demand on the alignment of the native storage.
int32_t script_values_of(Heap* heap, char letter, const void* native, Value* out) {
    switch (letter) {
        case 'i': {
            int32_t i;
            std::memcpy(&i, native, 4);
            out[0] = int_value(i);
            return 1;
        }
        case 'l': case 'n': case 'd': {
            uint64_t bits;
            std::memcpy(&bits, native, 8);
            out[0] = int_value(int32_t(uint32_t(bits)));
            out[1] = int_value(int32_t(uint32_t(bits >> 32)));
            return 2;
        }
        case 'f': {
            float f;
            std::memcpy(&f, native, 4);
            out[0] = float_value(f);
            return 1;
        }
        // Only 'p' gets here for a parsed signature, since void parameters are rejected.
        default: {
            void* p;
            std::memcpy(&p, native, sizeof p);
            out[0] = create_pointer_handle(heap, p);
            return 1;
        }
    }
}

void store_callback_result(Heap* heap, char letter, Value result, Value high_word, void* out) {
    switch (letter) {
        case 'i': {
            // A closure must fill a full ffi_arg for a small integer. Going through int64_t
            // extends the sign, so -1 sets all the bits. A reference is stored as 0.
            ffi_arg widened = ffi_arg(int64_t(result.is_ref ? 0 : result.value));
            std::memcpy(out, &widened, sizeof widened);
            return;
        }
        case 'l': case 'n': case 'd': {
            Value words[2] = {result, high_word};
            // One reference among the two words makes the whole number 0, never a half-valid
            // mixture.
            uint64_t bits = result.is_ref || high_word.is_ref ? 0 : words_of(words);
            std::memcpy(out, &bits, 8);
            return;
        }
        case 'f': {
            float f = is_float_value(result) ? value_to_float(result)
                      : result.is_ref      ? 0.0f
                                           : float(result.value);
            std::memcpy(out, &f, 4);
            return;
        }
        case 'p': {
            NativeAddress where;
            Value ignored = NONE_VALUE;
            // Native code is waiting for a value, so a result that is no pointer becomes null and
            // its error is dropped.
            void* p = read_pointer_argument(heap, &ignored, result, &where) ? where.address : nullptr;
            std::memcpy(out, &p, sizeof p);
            return;
        }
        default: return;
    }
}
