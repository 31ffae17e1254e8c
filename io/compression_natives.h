// The compression and checksum natives: one-shot zcompress/zuncompress/gzip_compress/
// gzip_uncompress, the four stream handle kinds driven by zcompress_process#8, and crc32.
#pragma once

struct Heap;

// Registers the natives on the Heap; false when memory runs out.
[[nodiscard]] bool register_compression_natives(Heap* heap);
