// The small natives of the I/O library that are not about files, sockets or processes:
// clocks, the environment, native-code-page strings, shared-array views, canonical value
// keys, and terminal output with a replaceable log function.
#pragma once

struct Heap;
struct Script;

// How the logging natives find a loaded script by its file name: prompt#1 runs the line
// editor of "io/console.orl". The program hands in the loader's find_script, so that this
// library needs nothing above the runtime.
using ScriptLookup = Script* (*)(Heap* heap, const char* file_name);

// All of them, in the order below; false when memory runs out.
[[nodiscard]] bool register_system_natives(Heap* heap, ScriptLookup lookup);

[[nodiscard]] bool register_clock_natives(Heap* heap);
[[nodiscard]] bool register_environment_natives(Heap* heap);
[[nodiscard]] bool register_native_string_natives(Heap* heap);
[[nodiscard]] bool register_array_view_natives(Heap* heap);
[[nodiscard]] bool register_serialize_key_natives(Heap* heap);
[[nodiscard]] bool register_log_natives(Heap* heap, ScriptLookup lookup);
