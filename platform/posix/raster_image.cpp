// The image library over cairo, opened with dlopen on first use. Cairo keeps pixels as
// premultiplied native-endian ARGB words; the conversions below translate to plain RGBA.
#include "platform/raster_image.h"

#include <cstdint>
#include <cstring>

#include "platform/posix/shared_library.h"

namespace platform {
namespace {

// Opaque handle types; only pointers to them are ever used, since no cairo header is included.
struct cairo_surface_t;
struct cairo_t;

// Values of cairo's format, antialias and status enumerations, passed to the bound functions as
// plain ints.
constexpr int FORMAT_ARGB32 = 0;
constexpr int FORMAT_RGB24 = 1;
constexpr int ANTIALIAS_NONE = 1;
constexpr int STATUS_SUCCESS = 0;

// One function pointer per cairo entry point used here, each filled by binding a symbol; every
// pointer starts null.
struct Cairo {
  cairo_surface_t* (*image_surface_create)(int, int, int) = nullptr;
  cairo_surface_t* (*image_surface_create_from_png)(const char*) = nullptr;
  int (*surface_status)(cairo_surface_t*) = nullptr;
  void (*surface_flush)(cairo_surface_t*) = nullptr;
  void (*surface_mark_dirty)(cairo_surface_t*) = nullptr;
  void (*surface_destroy)(cairo_surface_t*) = nullptr;
  int (*surface_write_to_png)(cairo_surface_t*, const char*) = nullptr;
  unsigned char* (*image_surface_get_data)(cairo_surface_t*) = nullptr;
  int (*image_surface_get_width)(cairo_surface_t*) = nullptr;
  int (*image_surface_get_height)(cairo_surface_t*) = nullptr;
  int (*image_surface_get_stride)(cairo_surface_t*) = nullptr;
  int (*image_surface_get_format)(cairo_surface_t*) = nullptr;
  cairo_t* (*create)(cairo_surface_t*) = nullptr;
  void (*destroy)(cairo_t*) = nullptr;
  void (*set_source_rgba)(cairo_t*, double, double, double, double) = nullptr;
  void (*set_antialias)(cairo_t*, int) = nullptr;
  void (*set_line_width)(cairo_t*, double) = nullptr;
  void (*paint)(cairo_t*) = nullptr;
  void (*move_to)(cairo_t*, double, double) = nullptr;
  void (*line_to)(cairo_t*, double, double) = nullptr;
  void (*close_path)(cairo_t*) = nullptr;
  void (*fill_preserve)(cairo_t*) = nullptr;
  void (*stroke)(cairo_t*) = nullptr;
  // True only when the library opened and every symbol in the chain below bound.
  bool ok = false;
};

const Cairo& cairo() {
  // Built once on first call; static local initialisation makes concurrent first calls wait for a
  // single load.
  static const Cairo lib = [] {
    Cairo c;
    // Static so the library stays open, and the bound pointers stay valid, for the rest of the
    // process.
    static const posix::SharedLibrary so{"libcairo.so.2", "libcairo.2.dylib"};
    if (!so.loaded()) return c;
    // The && chain stops at the first missing symbol, leaving later pointers null with `ok` false,
    // so no caller may use a pointer unless `ok` holds.
    c.ok = so.bind(c.image_surface_create, "cairo_image_surface_create") &&
           so.bind(c.image_surface_create_from_png, "cairo_image_surface_create_from_png") &&
           so.bind(c.surface_status, "cairo_surface_status") &&
           so.bind(c.surface_flush, "cairo_surface_flush") &&
           so.bind(c.surface_mark_dirty, "cairo_surface_mark_dirty") &&
           so.bind(c.surface_destroy, "cairo_surface_destroy") &&
           so.bind(c.surface_write_to_png, "cairo_surface_write_to_png") &&
           so.bind(c.image_surface_get_data, "cairo_image_surface_get_data") &&
           so.bind(c.image_surface_get_width, "cairo_image_surface_get_width") &&
           so.bind(c.image_surface_get_height, "cairo_image_surface_get_height") &&
           so.bind(c.image_surface_get_stride, "cairo_image_surface_get_stride") &&
           so.bind(c.image_surface_get_format, "cairo_image_surface_get_format") &&
           so.bind(c.create, "cairo_create") && so.bind(c.destroy, "cairo_destroy") &&
           so.bind(c.set_source_rgba, "cairo_set_source_rgba") &&
           so.bind(c.set_antialias, "cairo_set_antialias") &&
           so.bind(c.set_line_width, "cairo_set_line_width") && so.bind(c.paint, "cairo_paint") &&
           so.bind(c.move_to, "cairo_move_to") && so.bind(c.line_to, "cairo_line_to") &&
           so.bind(c.close_path, "cairo_close_path") &&
           so.bind(c.fill_preserve, "cairo_fill_preserve") && so.bind(c.stroke, "cairo_stroke");
    return c;
  }();
  return lib;
}

// Owns one surface.
struct Surface {
  cairo_surface_t* s = nullptr;
  // Destroys the owned surface exactly when one was created.
  ~Surface() {
    if (s) cairo().surface_destroy(s);
  }
  // A null pointer or a surface in an error state, such as a failed PNG load, both count as
  // unusable.
  bool usable() const { return s && cairo().surface_status(s) == STATUS_SUCCESS; }
};

void set_source(cairo_t* cr, Rgba c) {
  cairo().set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// Reverses premultiplication with rounding: channel 64 at alpha 128 gives (64·255 + 64) / 128 =
// 128; a fully transparent pixel yields 0 in every colour channel.
std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
  if (alpha == 0) return 0;
  return static_cast<std::uint8_t>((channel * 255 + alpha / 2) / alpha);
}

// Converts a surface into row-by-row straight RGBA; nullopt for other formats, missing data or a
// zero-sized surface.
std::optional<RasterImage> read_surface(cairo_surface_t* s) {
  const Cairo& c = cairo();
  // Pending drawing must reach the pixel buffer before it is read directly.
  c.surface_flush(s);
  const int format = c.image_surface_get_format(s);
  // Only these two formats store one 32-bit word per pixel, which the loop below assumes.
  if (format != FORMAT_ARGB32 && format != FORMAT_RGB24) return std::nullopt;
  RasterImage image;
  image.width = c.image_surface_get_width(s);
  image.height = c.image_surface_get_height(s);
  const int stride = c.image_surface_get_stride(s);
  const unsigned char* data = c.image_surface_get_data(s);
  if (!data || image.width <= 0 || image.height <= 0) return std::nullopt;
  image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::uint32_t word;
      // Rows start `stride` bytes apart, which may exceed 4·width; memcpy reads the native-endian
      // word without alignment assumptions.
      std::memcpy(&word, data + static_cast<std::size_t>(y) * stride + 4 * x, 4);
      // RGB24 leaves the top byte unused, so every pixel is opaque; with alpha 255, unpremultiply
      // returns each channel unchanged, since (c·255 + 127) / 255 = c.
      const std::uint32_t a = format == FORMAT_RGB24 ? 255 : word >> 24;
      image.pixels.push_back({unpremultiply((word >> 16) & 0xff, a),
                              unpremultiply((word >> 8) & 0xff, a), unpremultiply(word & 0xff, a),
                              static_cast<std::uint8_t>(a)});
    }
  }
  return image;
}

}  // namespace

bool raster_images_available() { return cairo().ok; }

std::optional<RasterImage> draw_polygon(const PolygonDrawing& d) {
  const Cairo& c = cairo();
  // Checked before creating a surface, so an unloaded library never reaches a null function
  // pointer.
  if (!c.ok || d.width <= 0 || d.height <= 0) return std::nullopt;
  Surface surface{c.image_surface_create(FORMAT_ARGB32, d.width, d.height)};
  if (!surface.usable()) return std::nullopt;
  cairo_t* cr = c.create(surface.s);
  set_source(cr, d.background);
  c.paint(cr);
  // With no vertices the result is just the background.
  if (!d.vertices.empty()) {
    // Hard edges through pixel centres: the outline is exactly one pixel wide.
    c.set_antialias(cr, ANTIALIAS_NONE);
    c.set_line_width(cr, 1.0);
    // Adding 0.5 puts each vertex on a pixel centre, so a one-pixel line covers whole pixels
    // instead of straddling two.
    c.move_to(cr, d.vertices[0].first + 0.5, d.vertices[0].second + 0.5);
    for (std::size_t i = 1; i < d.vertices.size(); ++i) {
      c.line_to(cr, d.vertices[i].first + 0.5, d.vertices[i].second + 0.5);
    }
    c.close_path(cr);
    set_source(cr, d.fill);
    // fill_preserve keeps the path so the stroke that follows outlines the same shape, drawn over
    // the fill.
    c.fill_preserve(cr);
    set_source(cr, d.outline);
    c.stroke(cr);
  }
  // The drawing context is released before reading; the surface itself is freed by Surface when
  // this returns.
  c.destroy(cr);
  return read_surface(surface.s);
}

bool save_png(const RasterImage& image, const std::filesystem::path& file) {
  const Cairo& c = cairo();
  // The size check guarantees that `image.at` below stays inside `pixels`.
  if (!c.ok || image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
    return false;
  }
  Surface surface{c.image_surface_create(FORMAT_ARGB32, image.width, image.height)};
  if (!surface.usable()) return false;
  // Flushing before writing to the pixel buffer directly, and marking it dirty afterwards, keeps
  // cairo's view of the surface in step with the bytes written.
  c.surface_flush(surface.s);
  unsigned char* data = c.image_surface_get_data(surface.s);
  const int stride = c.image_surface_get_stride(surface.s);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const Rgba p = image.at(x, y);
      // Premultiplies with rounding: 200 at alpha 128 gives (200·128 + 127) / 255 = 100.
      auto pre = [&](std::uint32_t v) { return (v * p.a + 127) / 255; };
      // Packed as alpha, red, green, blue from the high byte down, the word layout read_surface
      // unpacks.
      const std::uint32_t word =
          (std::uint32_t{p.a} << 24) | (pre(p.r) << 16) | (pre(p.g) << 8) | pre(p.b);
      std::memcpy(data + static_cast<std::size_t>(y) * stride + 4 * x, &word, 4);
    }
  }
  c.surface_mark_dirty(surface.s);
  return c.surface_write_to_png(surface.s, file.c_str()) == STATUS_SUCCESS;
}

std::optional<RasterImage> load_png(const std::filesystem::path& file) {
  const Cairo& c = cairo();
  if (!c.ok) return std::nullopt;
  // A load failure arrives as a surface in an error state, which `usable` rejects.
  Surface surface{c.image_surface_create_from_png(file.c_str())};
  if (!surface.usable()) return std::nullopt;
  return read_surface(surface.s);
}

}  // namespace platform
