/*
 * Turns UTF-8 text into pixel coverage using outlines from a font linked into the module.
 * Measuring and drawing decode the text the same way and add up the same unscaled advances, so
 * they agree on the pen. Both hold the shared Font's mutex for their whole walk. Drawing scales
 * and shifts each outline, and FreeType's rasteriser passes the resulting spans to a callback that
 * calls plot.
 */
#include "platform/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// The font file, embedded at build time (its path comes from the build, never from the repository).
__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    ".globl velmora_font_begin\n"
    ".hidden velmora_font_begin\n"
    "velmora_font_begin:\n"
    ".incbin \"" VELMORA_FONT_FILE
    "\"\n"
    ".globl velmora_font_end\n"
    ".hidden velmora_font_end\n"
    "velmora_font_end:\n"
    ".popsection\n");
extern "C" const unsigned char velmora_font_begin[];
extern "C" const unsigned char velmora_font_end[];

namespace velmora::font {
namespace {

struct Font {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::mutex mutex;  // a FreeType face serves one caller at a time
};

// The Font is deliberately not deleted, so it stays usable while other static objects are
// destroyed. Initialising a local static is thread-safe, so concurrent first calls load it once.
Font& font() {
    static Font* loaded = [] {
        auto* f = new Font();
        if (FT_Init_FreeType(&f->library) != 0 ||
            FT_New_Memory_Face(f->library, velmora_font_begin,
                               static_cast<FT_Long>(velmora_font_end - velmora_font_begin), 0, &f->face) != 0) {
            std::fputs("velmora: the embedded label font does not parse\n", stderr);
            std::abort();
        }
        return f;
    }();
    return *loaded;
}

// Pixels per font unit. The descender is negative below the baseline, so subtracting it gives the
// full height: 1900 and -500 make 2400 units, and 24 pixels give 0.01.
float scale_for(const Font& f, float pixel_height) {
    return pixel_height / static_cast<float>(f.face->ascender - f.face->descender);
}

// Decodes one UTF-8 character at text[i], advancing i; an invalid byte reads as itself.
char32_t next_char(const std::string& text, std::size_t& i) {
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // The lead byte keeps its payload bits and each following byte adds six: 0xC3 0xA9 gives 3,
    // then 3 * 64 + 0x29 = 0xE9. A sequence cut off by the end of the text yields the bits read so
    // far.
    char32_t code = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
    while (extra-- > 0 && i < text.size()) code = (code << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    return code;
}

struct SpanTarget {
    long column, row;  // image position of the outline's origin pixel
    const std::function<void(long, long, float)>* plot;
};

void spans(int y, int count, const FT_Span* span, void* user) {
    const auto* target = static_cast<const SpanTarget*>(user);
    // Span y = 0 lies just above the baseline and so lands on row - 1; y = -1 lands on row itself.
    const long row = target->row - y - 1;  // outline y up, picture y down
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < span[i].len; ++k)
            (*target->plot)(target->column + span[i].x + k, row, static_cast<float>(span[i].coverage) / 255.0f);
}

}  // namespace

float ascent(float pixel_height) {
    Font& f = font();
    return static_cast<float>(f.face->ascender) * scale_for(f, pixel_height);
}

float text_width(const std::string& utf8, float pixel_height) {
    Font& f = font();
    std::lock_guard<std::mutex> guard(f.mutex);
    // Font units, as draw_text's pen advances (FT_LOAD_NO_SCALE); a glyph that does not load adds
    // nothing there either.
    constexpr FT_Int32 kFlags = FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;
    float width = 0.0f;
    const float scale = scale_for(f, pixel_height);
    for (std::size_t i = 0; i < utf8.size();) {
        FT_Fixed advance = 0;
        // next_char has already advanced i, so skipping a glyph cannot stall the loop.
        if (FT_Get_Advance(f.face, FT_Get_Char_Index(f.face, next_char(utf8, i)), kFlags, &advance) != 0) continue;
        width += static_cast<float>(advance) * scale;
    }
    return width;
}

void draw_text(const std::string& utf8, float x, float baseline, float pixel_height,
               const std::function<void(long, long, float)>& plot) {
    Font& f = font();
    // The lock is held while plot runs, so plot must not call text_width or draw_text. Nothing is
    // clipped to a picture here either: plot has to cope with positions outside its own.
    std::lock_guard<std::mutex> guard(f.mutex);
    const float scale = scale_for(f, pixel_height);
    // Font units to 26.6 pixels, as a 16.16 matrix.
    const FT_Fixed m = static_cast<FT_Fixed>(std::lround(static_cast<double>(scale) * 64.0 * 65536.0));
    // With a scale of 0.01, m is 41943, about 0.64 in 16.16, so 100 font units become 64, which is
    // one pixel in 26.6.
    FT_Matrix matrix{m, 0, 0, m};
    // The whole row goes to the span callback and the fraction into the outline. A baseline of
    // 20.25 gives row 20 and a shift of -16 sixty-fourths, negative because outline y points up.
    const double base_row = std::floor(baseline), base_fraction = baseline - base_row;
    for (std::size_t i = 0; i < utf8.size();) {
        const FT_UInt glyph = FT_Get_Char_Index(f.face, next_char(utf8, i));
        if (FT_Load_Glyph(f.face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
        FT_GlyphSlot slot = f.face->glyph;
        // A glyph without points, such as a space, draws nothing but still moves the pen below.
        if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0) {
            // floor keeps the fraction non-negative left of the origin too: x = -0.25 gives column
            // -1 and fraction 0.75.
            const double column = std::floor(x), fraction = x - column;
            FT_Outline_Transform(&slot->outline, &matrix);
            FT_Outline_Translate(&slot->outline, static_cast<FT_Pos>(std::lround(fraction * 64.0)),
                                 -static_cast<FT_Pos>(std::lround(base_fraction * 64.0)));
            SpanTarget target{static_cast<long>(column), static_cast<long>(base_row), &plot};
            FT_Raster_Params params{};
            // Direct mode sends spans to the callback instead of filling a bitmap.
            params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT;
            params.gray_spans = spans;
            params.user = &target;
            FT_Outline_Render(f.library, &slot->outline, &params);
        }
        // Under FT_LOAD_NO_SCALE the advance is in font units, and the outline transform does not
        // touch it, so it is scaled here.
        x += static_cast<float>(slot->advance.x) * scale;
    }
}

}  // namespace velmora::font
