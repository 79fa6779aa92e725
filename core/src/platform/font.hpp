// Label text through FreeType, with DejaVu Sans (Book) stored inside the module. The font is
// parsed once, on first use, and kept for the life of the process.
#pragma once

#include <functional>
#include <string>

namespace velmora::font {

// The font's ascender in pixels when its height from descender to ascender is `pixel_height`.
float ascent(float pixel_height);

// The pen's advance over `utf8` at `pixel_height`, in pixels: where draw_text's pen ends when it
// starts at x = 0 (the same glyphs and advances, no kerning). A glyph's ink may reach a pixel or so
// past its advance.
float text_width(const std::string& utf8, float pixel_height);

// Rasterises `utf8` with the pen starting at (x, baseline) (pixels, y downwards) at `pixel_height`
// and calls plot(column, row, coverage in [0, 1]) for every pixel a glyph covers. Characters the
// font lacks use its glyph 0; no kerning.
void draw_text(const std::string& utf8, float x, float baseline, float pixel_height,
               const std::function<void(long, long, float)>& plot);

}  // namespace velmora::font
