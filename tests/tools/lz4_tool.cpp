// Command-line front to the archive's LZ4 codec, so that an independent implementation can
// check it from outside: `lz4_tool compress` and `lz4_tool decompress SIZE`, stdin to stdout.
// Decompression failure exits with status 3.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <vector>

#include "loader/lz4.h"

int main(int argc, char** argv) {
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(std::cin)),
                               std::istreambuf_iterator<char>());
    if (argc == 2 && std::strcmp(argv[1], "compress") == 0) {
        std::vector<uint8_t> block = compress_block(input.data(), input.size());
        std::fwrite(block.data(), 1, block.size(), stdout);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "decompress") == 0) {
        uint32_t size = uint32_t(std::strtoul(argv[2], nullptr, 10));
        uint8_t* out = decompress_block(uint32_t(input.size()), size, input.data());
        if (!out) return 3;
        std::fwrite(out, 1, size, stdout);
        std::free(out);
        return 0;
    }
    std::fputs("usage: lz4_tool compress | lz4_tool decompress SIZE\n", stderr);
    return 2;
}
