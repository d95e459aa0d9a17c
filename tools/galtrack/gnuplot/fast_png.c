/* Loaded into the gnuplots galtrack starts (LD_PRELOAD), never into galtrack itself: the
 * PNGs their cairo terminal writes are stored at zlib level 1 without row filters, as
 * galtrack's own stacked figures are. cairo leaves libpng at its defaults (level 6, a
 * filter chosen for every row), which took some 44 % of a track plot's CPU time; the
 * pixels are the same, the file from 3 % smaller to 14 % larger by the plot, and a strip's
 * PNG is only decoded again.
 * gnuplot has no setting of its own for this. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <png.h>

typedef void (*SetHeader)(png_const_structrp, png_inforp, png_uint_32, png_uint_32, int, int, int, int, int);

/* cairo sets an image's header once, before it writes any of it: the place to set how
 * that image is compressed. */
void png_set_IHDR(png_const_structrp png, png_inforp info, png_uint_32 widthPx, png_uint_32 heightPx, int bitDepth,
                  int colourType, int interlace, int compression, int filter) {
  static SetHeader libpngs;
  if (!libpngs) libpngs = (SetHeader)dlsym(RTLD_NEXT, "png_set_IHDR");
  if (!libpngs) png_error(png, "galtrack-gnuplot-png: libpng's png_set_IHDR not found");
  libpngs(png, info, widthPx, heightPx, bitDepth, colourType, interlace, compression, filter);
  png_set_compression_level((png_structrp)png, 1);
  png_set_filter((png_structrp)png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
}
