// The console natives: a full-screen text interface on the terminal (raw mode, cursor,
// colours, cells, clearing, scrolling, and key, character and resize events).
#pragma once

struct Heap;

// Registers the console_* natives; false when memory runs out.
[[nodiscard]] bool register_console_natives(Heap* heap);

// Gives the terminal its modes back if the console left it in raw mode, for a program that
// is about to end (before it reports a final error). Takes no lock.
void console_restore_terminal();
