// The picture library over Debian's libpng and libjpeg(-turbo). get_image_info is our own
// reader: it checks a file's structure (PNG chunks with their CRCs, JPEG segments up to the
// end-of-image marker) without decoding, so a damaged or truncated file reads as unreadable.
// Decoding goes through the libraries with their errors, and their warnings too, turned into
// failures: both report by longjmp, so everything a failure must release lives in a malloc'd
// state record that the recovery path frees.

#include "pictures/pictures.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace {

// A decoded picture: its size, then width x height RGBA bytes (not premultiplied).
struct Picture {
    int32_t width;
    int32_t height;
};

uint8_t* picture_pixels(Picture* picture) {
    return reinterpret_cast<uint8_t*>(picture) + sizeof(Picture);
}

bool acceptable_size(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= PICTURE_MAX_SIDE && height <= PICTURE_MAX_SIDE &&
           width * height <= PICTURE_MAX_PIXELS;
}

// A picture with room for its first `rows` rows; grow_picture makes room for more. Decoders
// grow the picture as rows arrive, so a file that claims a large size but ends early costs
// no more memory than the rows it really holds.
Picture* new_picture(int width, int height, int rows) {
    if (!acceptable_size(width, height)) return nullptr;
    size_t bytes = sizeof(Picture) + size_t(width) * size_t(rows) * 4;
    auto* picture = static_cast<Picture*>(std::malloc(bytes));
    if (!picture) return nullptr;
    picture->width = width;
    picture->height = height;
    return picture;
}

// Room for at least `rows` rows, doubling; null (the old picture kept) when memory runs out.
Picture* grow_picture(Picture* picture, int* capacity, int rows) {
    if (rows <= *capacity) return picture;
    int64_t wanted = int64_t(*capacity) * 2;
    if (wanted < rows) wanted = rows;
    if (wanted > picture->height) wanted = picture->height;
    size_t bytes = sizeof(Picture) + size_t(picture->width) * size_t(wanted) * 4;
    auto* bigger = static_cast<Picture*>(std::realloc(picture, bytes));
    if (!bigger) return nullptr;
    *capacity = int(wanted);
    return bigger;
}

// Rows to allocate at first: about 1 MiB of pixels.
int first_rows(int width, int height) {
    int rows = (1 << 18) / width;
    if (rows < 1) rows = 1;
    return rows < height ? rows : height;
}

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}

// ---- Structure checks ----

bool png_data_fits(uint32_t width, uint32_t height, int channels, int bit_depth, size_t length);
bool jpeg_data_fits(uint32_t width, uint32_t height, size_t length);

int png_channels(int color_type) {
    switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
    }
}

const uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool png_valid_format(int bit_depth, int color_type) {
    switch (color_type) {
    case 0: return bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8 || bit_depth == 16;
    case 3: return bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8;
    case 2: case 4: case 6: return bit_depth == 8 || bit_depth == 16;
    default: return false;
    }
}

bool is_chunk_letter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Walks every chunk from IHDR to IEND, checking lengths against the data and every CRC.
bool png_structure(const uint8_t* data, size_t length, uint32_t* width, uint32_t* height) {
    if (length < 8 || std::memcmp(data, PNG_SIGNATURE, 8) != 0) return false;
    size_t pos = 8;
    bool have_header = false, have_palette = false, have_data = false;
    int color_type = -1;
    while (true) {
        if (length - pos < 12) return false;
        uint32_t size = be32(data + pos);
        const uint8_t* type = data + pos + 4;
        if (size > 0x7FFFFFFF || size > length - pos - 12) return false;
        for (int i = 0; i < 4; ++i) {
            if (!is_chunk_letter(type[i])) return false;
        }
        if (crc32(crc32(0, nullptr, 0), type, 4 + size) != be32(type + 4 + size)) return false;
        const uint8_t* body = type + 4;
        bool is_header = std::memcmp(type, "IHDR", 4) == 0;
        if (have_header == is_header) return false;  // IHDR first, and only once
        if (is_header) {
            if (size != 13) return false;
            *width = be32(body);
            *height = be32(body + 4);
            color_type = body[9];
            if (*width == 0 || *height == 0 || *width > 0x7FFFFFFF || *height > 0x7FFFFFFF) return false;
            if (!png_valid_format(body[8], color_type)) return false;
            if (body[10] != 0 || body[11] != 0 || body[12] > 1) return false;
            if (!png_data_fits(*width, *height, png_channels(color_type), body[8], length)) return false;
            have_header = true;
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            if (size == 0 || size % 3 != 0 || size > 768) return false;
            have_palette = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (color_type == 3 && !have_palette) return false;
            have_data = true;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            return size == 0 && have_data;
        }
        pos += 12 + size;
    }
}

// Frame kinds decoded here: baseline, extended and progressive, Huffman coded (C0 to C2).
// Arithmetic coding is left out: it can pack a large picture into a few bytes, which would
// defeat the size check against the file's length.
bool jpeg_supported_frame(int marker) {
    return marker == 0xC0 || marker == 0xC1 || marker == 0xC2;
}

bool jpeg_is_frame(int marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the segments up to the first scan, reading the frame header on the way; the file must
// then hold an end-of-image marker (in entropy-coded data 0xFF is followed only by 0x00 or a
// restart marker, so 0xFF 0xD9 there is the real end).
bool jpeg_structure(const uint8_t* data, size_t length, uint32_t* width, uint32_t* height) {
    if (length < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    size_t pos = 2;
    bool have_frame = false;
    while (true) {
        if (pos >= length || data[pos] != 0xFF) return false;
        while (pos < length && data[pos] == 0xFF) ++pos;
        if (pos >= length) return false;
        int marker = data[pos++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no segment
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9) return false;
        if (length - pos < 2) return false;
        uint32_t size = be16(data + pos);
        if (size < 2 || size > length - pos) return false;
        if (jpeg_is_frame(marker)) {
            if (have_frame || !jpeg_supported_frame(marker) || size < 8) return false;
            int components = data[pos + 7];
            if (data[pos + 2] != 8 || (components != 1 && components != 3)) return false;
            if (size != 8 + 3 * uint32_t(components)) return false;
            *height = be16(data + pos + 3);
            *width = be16(data + pos + 5);
            if (*width == 0 || *height == 0 || !jpeg_data_fits(*width, *height, length)) return false;
            have_frame = true;
        } else if (marker == 0xDA) {
            if (!have_frame) return false;
            for (size_t i = pos + size; i + 1 < length; ++i) {
                if (data[i] == 0xFF && data[i + 1] == 0xD9) return true;
            }
            return false;
        }
        pos += size;
    }
}

// ---- PNG decoding ----

struct PngState {
    const uint8_t* data;
    size_t length;
    size_t pos;
    Picture* picture;
    int capacity;     // rows the picture has room for
    png_bytep* rows;
};

// A deflate stream expands at most 1032 times, so the raw image data of a complete file is
// bounded by the file's length; a header that claims more is refused before any allocation.
bool png_data_fits(uint32_t width, uint32_t height, int channels, int bit_depth, size_t length) {
    uint64_t row = (uint64_t(width) * uint64_t(channels) * uint64_t(bit_depth) + 7) / 8 + 1;
    return row * height <= uint64_t(length) * 1032 + 4096;
}

void png_fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {
}

void png_read_input(png_structp png, png_bytep out, size_t count) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    if (count > state->length - state->pos) png_error(png, "truncated data");
    std::memcpy(out, state->data + state->pos, count);
    state->pos += count;
}

void png_run(png_structp png, png_infop info, PngState* state, int* width, int* height) {
    png_set_read_fn(png, state, png_read_input);
    png_set_user_limits(png, PICTURE_MAX_SIDE, PICTURE_MAX_SIDE);
    png_set_chunk_malloc_max(png, 8 << 20);
    png_set_benign_errors(png, 0);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (!acceptable_size(w, h) ||
        !png_data_fits(w, h, png_get_channels(png, info), png_get_bit_depth(png, info), state->length)) {
        png_error(png, "picture too large");
    }
    bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "unexpected row layout");
    // Interlaced passes revisit every row, so those pictures need all their rows at once.
    state->capacity = interlaced ? int(h) : first_rows(int(w), int(h));
    state->picture = new_picture(int(w), int(h), state->capacity);
    if (!state->picture) png_error(png, "out of memory");
    if (interlaced) {
        state->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
        if (!state->rows) png_error(png, "out of memory");
        uint8_t* pixels = picture_pixels(state->picture);
        for (png_uint_32 y = 0; y < h; ++y) state->rows[y] = pixels + size_t(y) * w * 4;
        png_read_image(png, state->rows);
    } else {
        for (png_uint_32 y = 0; y < h; ++y) {
            Picture* grown = grow_picture(state->picture, &state->capacity, int(y) + 1);
            if (!grown) png_error(png, "out of memory");
            state->picture = grown;
            png_read_row(png, picture_pixels(grown) + size_t(y) * w * 4, nullptr);
        }
    }
    png_read_end(png, nullptr);
    *width = int(w);
    *height = int(h);
}

Picture* decode_png(const uint8_t* data, size_t length, int* width, int* height) {
    auto* state = static_cast<PngState*>(std::calloc(1, sizeof(PngState)));
    if (!state) return nullptr;
    state->data = data;
    state->length = length;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    Picture* result = nullptr;
    if (info) {
        if (setjmp(png_jmpbuf(png)) == 0) {
            png_run(png, info, state, width, height);
            result = state->picture;
            state->picture = nullptr;
        }
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::free(state->picture);
    std::free(state->rows);
    std::free(state);
    return result;
}

// ---- JPEG decoding and encoding ----

constexpr int JPEG_MAX_SCANS = 500;   // a progressive file needs about ten

struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

void jpeg_fail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Warnings (level -1) are corrupt or missing data: a failure here. Traces are ignored.
void jpeg_message(j_common_ptr cinfo, int level) {
    if (level < 0) jpeg_fail(cinfo);
}

// Crafted progressive files can hold endless scans; stop them early.
void jpeg_progress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > JPEG_MAX_SCANS) {
        jpeg_fail(cinfo);
    }
}

struct JpegReadState {
    jpeg_decompress_struct cinfo;
    JpegError error;
    jpeg_progress_mgr progress;
    Picture* picture;
    int capacity;     // rows the picture has room for
};

// Every 8 x 8 block of a Huffman-coded file costs at least one bit (its DC difference), so the
// blocks of a complete file are bounded by its length.
bool jpeg_data_fits(uint32_t width, uint32_t height, size_t length) {
    return (uint64_t(width) + 7) / 8 * ((uint64_t(height) + 7) / 8) <= uint64_t(length) * 8 + 64;
}

void jpeg_read_run(JpegReadState* state, const uint8_t* data, size_t length, int* width,
                   int* height) {
    j_decompress_ptr cinfo = &state->cinfo;
    j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(length));
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) jpeg_fail(common);
    if (cinfo->arith_code || !acceptable_size(cinfo->image_width, cinfo->image_height) ||
        !jpeg_data_fits(cinfo->image_width, cinfo->image_height, length)) {
        jpeg_fail(common);
    }
    cinfo->out_color_space = JCS_EXT_RGBA;
    cinfo->mem->max_memory_to_use = long(PICTURE_MAX_PIXELS) * 8;
    jpeg_start_decompress(cinfo);
    int w = int(cinfo->output_width), h = int(cinfo->output_height);
    if (cinfo->output_components != 4) jpeg_fail(common);
    state->capacity = first_rows(w, h);
    state->picture = new_picture(w, h, state->capacity);
    if (!state->picture) jpeg_fail(common);
    while (cinfo->output_scanline < cinfo->output_height) {
        int y = int(cinfo->output_scanline);
        Picture* grown = grow_picture(state->picture, &state->capacity, y + 1);
        if (!grown) jpeg_fail(common);
        state->picture = grown;
        JSAMPROW row = picture_pixels(grown) + size_t(y) * size_t(w) * 4;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    *width = w;
    *height = h;
}

Picture* decode_jpeg(const uint8_t* data, size_t length, int* width, int* height) {
    auto* state = static_cast<JpegReadState*>(std::calloc(1, sizeof(JpegReadState)));
    if (!state) return nullptr;
    state->cinfo.err = jpeg_std_error(&state->error.manager);
    state->error.manager.error_exit = jpeg_fail;
    state->error.manager.emit_message = jpeg_message;
    Picture* result = nullptr;
    if (setjmp(state->error.jump) == 0) {
        jpeg_create_decompress(&state->cinfo);
        state->progress.progress_monitor = jpeg_progress;
        state->cinfo.progress = &state->progress;
        jpeg_read_run(state, data, length, width, height);
        result = state->picture;
        state->picture = nullptr;
    }
    jpeg_destroy_decompress(&state->cinfo);
    std::free(state->picture);
    std::free(state);
    return result;
}

// A growing output buffer of our own, so that a failure can always free what was written.
struct JpegOutput {
    jpeg_destination_mgr manager;
    uint8_t* buffer;
    size_t capacity;
    size_t size;
};

constexpr size_t JPEG_FIRST_BUFFER = 16384;

void jpeg_output_init(j_compress_ptr cinfo) {
    auto* out = reinterpret_cast<JpegOutput*>(cinfo->dest);
    out->buffer = static_cast<uint8_t*>(std::malloc(JPEG_FIRST_BUFFER));
    if (!out->buffer) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo));
    out->capacity = JPEG_FIRST_BUFFER;
    out->manager.next_output_byte = out->buffer;
    out->manager.free_in_buffer = out->capacity;
}

boolean jpeg_output_grow(j_compress_ptr cinfo) {
    auto* out = reinterpret_cast<JpegOutput*>(cinfo->dest);
    if (out->capacity > 0x3FFFFFFF) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo));
    auto* bigger = static_cast<uint8_t*>(std::realloc(out->buffer, out->capacity * 2));
    if (!bigger) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo));
    out->buffer = bigger;
    out->manager.next_output_byte = bigger + out->capacity;
    out->manager.free_in_buffer = out->capacity;
    out->capacity *= 2;
    return TRUE;
}

void jpeg_output_term(j_compress_ptr cinfo) {
    auto* out = reinterpret_cast<JpegOutput*>(cinfo->dest);
    out->size = out->capacity - out->manager.free_in_buffer;
}

struct JpegWriteState {
    jpeg_compress_struct cinfo;
    JpegError error;
    JpegOutput output;
    uint8_t* row;
};

// Premultiplied colour bytes back to plain ones.
uint8_t unpremultiply(uint32_t c, uint32_t a) {
    if (a == 0) return 0;
    uint32_t v = (c * 255 + a / 2) / a;
    return uint8_t(v > 255 ? 255 : v);
}

void jpeg_write_run(JpegWriteState* state, int width, int height, int stride,
                    const uint32_t* pixels, int quality) {
    j_compress_ptr cinfo = &state->cinfo;
    state->output.manager.init_destination = jpeg_output_init;
    state->output.manager.empty_output_buffer = jpeg_output_grow;
    state->output.manager.term_destination = jpeg_output_term;
    cinfo->dest = &state->output.manager;
    cinfo->image_width = JDIMENSION(width);
    cinfo->image_height = JDIMENSION(height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    state->row = static_cast<uint8_t*>(std::malloc(size_t(width) * 3));
    if (!state->row) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo));
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        const uint32_t* source = pixels + size_t(cinfo->next_scanline) * size_t(stride);
        for (int x = 0; x < width; ++x) {
            uint32_t p = source[x], a = p >> 24;
            state->row[x * 3] = unpremultiply((p >> 16) & 0xFF, a);
            state->row[x * 3 + 1] = unpremultiply((p >> 8) & 0xFF, a);
            state->row[x * 3 + 2] = unpremultiply(p & 0xFF, a);
        }
        JSAMPROW row = state->row;
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
}

}  // namespace

int get_image_info(const uint8_t* data, int length, int* width, int* height) {
    if (!data || length <= 0 || !width || !height) return 0;
    uint32_t w = 0, h = 0;
    if (!png_structure(data, size_t(length), &w, &h) && !jpeg_structure(data, size_t(length), &w, &h)) {
        return 0;
    }
    *width = int(w);
    *height = int(h);
    return 1;
}

void* load_image(const uint8_t* data, int length, int* width, int* height) {
    if (!data || length <= 0 || !width || !height) return nullptr;
    size_t size = size_t(length);
    if (size >= 8 && std::memcmp(data, PNG_SIGNATURE, 8) == 0) return decode_png(data, size, width, height);
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return decode_jpeg(data, size, width, height);
    return nullptr;
}

void convert_image(void* picture, int width, int height, uint32_t* pixels, int stride) {
    auto* source = static_cast<Picture*>(picture);
    if (!source || !pixels || width <= 0 || height <= 0 || stride < width) return;
    int w = width < source->width ? width : source->width;
    int h = height < source->height ? height : source->height;
    const uint8_t* rgba = picture_pixels(source);
    for (int y = 0; y < h; ++y) {
        const uint8_t* in = rgba + size_t(y) * size_t(source->width) * 4;
        uint32_t* out = pixels + size_t(y) * size_t(stride);
        for (int x = 0; x < w; ++x, in += 4) {
            uint32_t a = in[3];
            // p(c, a) = (c * a * 257 + 255) >> 16, the engine's product of bytes
            uint32_t r = (in[0] * a * 257 + 255) >> 16;
            uint32_t g = (in[1] * a * 257 + 255) >> 16;
            uint32_t b = (in[2] * a * 257 + 255) >> 16;
            out[x] = a << 24 | r << 16 | g << 8 | b;
        }
    }
}

void free_image(void* picture) {
    std::free(picture);
}

void* save_jpg(int width, int height, int stride, const uint32_t* pixels, int quality, int* length) {
    if (!pixels || !length || width <= 0 || height <= 0 || width > 65500 || height > 65500 ||
        stride < width) {
        return nullptr;
    }
    quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    auto* state = static_cast<JpegWriteState*>(std::calloc(1, sizeof(JpegWriteState)));
    if (!state) return nullptr;
    state->cinfo.err = jpeg_std_error(&state->error.manager);
    state->error.manager.error_exit = jpeg_fail;
    state->error.manager.emit_message = jpeg_message;
    uint8_t* result = nullptr;
    if (setjmp(state->error.jump) == 0) {
        jpeg_create_compress(&state->cinfo);
        jpeg_write_run(state, width, height, stride, pixels, quality);
        if (state->output.size <= 0x7FFFFFFF) {
            result = state->output.buffer;
            *length = int(state->output.size);
            state->output.buffer = nullptr;
        }
    }
    jpeg_destroy_compress(&state->cinfo);
    std::free(state->output.buffer);
    std::free(state->row);
    std::free(state);
    return result;
}
