// A generator of well-formed Oriel programs for fuzz targets that compare two ways of running
// the same code. Every input byte is one decision (which statement, operator, literal, ...);
// once the bytes run out each decision takes its first, simplest choice, so generation always
// ends, and short inputs give short programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The source text of a program with two entry points: main#0 runs the generated code and
// check#0 returns what it left behind (the values it noted on the way and the script
// variables). The program is deterministic (no clock, no random numbers, no output) and its
// size stays small whatever it computes: loops are bounded, strings are clipped, and
// containers only ever hold numbers, strings, function references and fresh literals.
std::string generate_program(const uint8_t* data, size_t size);
