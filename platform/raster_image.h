// A small image library for the tray's icon: RGBA pixels, one polygon drawn on a plain
// background, and PNG files. It is backed by cairo, loaded at run time; where cairo cannot be
// loaded every operation answers "nothing" rather than failing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct RasterImage {
  int width = 0;
  int height = 0;
  std::vector<Rgba> pixels;  // row by row
  Rgba at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct PolygonDrawing {
  int width = 0;
  int height = 0;
  Rgba background;
  std::vector<std::pair<int, int>> vertices;  // pixel coordinates, closed automatically
  Rgba fill;
  Rgba outline;  // one pixel wide, not anti-aliased, through the vertices' pixels
};

// Whether the image library loads here.
bool raster_images_available();

// Draws the polygon; nothing when the image library is missing.
std::optional<RasterImage> draw_polygon(const PolygonDrawing& drawing);

// Writes a PNG file; false on any failure (library missing, file not writable).
bool save_png(const RasterImage& image, const std::filesystem::path& file);

// Reads a PNG file; nothing when it cannot be read or the library is missing.
std::optional<RasterImage> load_png(const std::filesystem::path& file);

}  // namespace platform
