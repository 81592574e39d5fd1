// A roll drawing painted on a Cairo image surface and encoded by Cairo: the
// module's half of rollPng (host/outputs/roll.h).
#include <cairo.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "host/outputs/module/module.h"

namespace kelvora::host {

namespace {

// Shapes are drawn one by one, in the order forEachShape hands them over, onto a white canvas that
// is then encoded into a byte vector in memory. Both outlines and lines end in the same stroking
// step. One Cairo context serves the whole drawing, so colour, line width, dash and current path
// carry over from shape to shape unless set again. Cairo failures surface as std::runtime_error.
void setColour(cairo_t *cr, const Shape &s) {
  cairo_set_source_rgba(cr, s.colour.r / 255.0, s.colour.g / 255.0, s.colour.b / 255.0, s.opacity);
}

void stroke(cairo_t *cr, const Shape &s) {
  if (s.stroke <= 0) {
    // Stroking would have consumed the path; without this, an invisible shape's path would be
    // drawn by the next shape that strokes or fills.
    cairo_new_path(cr);
    return;
  }
  cairo_set_line_width(cr, s.stroke);
  const double dash[2] = {4, 3};
  // A count of 0 turns dashing off, which a solid line after a dashed one needs.
  cairo_set_dash(cr, dash, s.dashed ? 2 : 0, 0);
  setColour(cr, s);
  cairo_stroke(cr);
}

void paint(cairo_t *cr, const Shape &s) {
  switch (s.kind) {
    case Shape::Rect:
      cairo_rectangle(cr, s.x, s.y, s.w, s.h);
      if (s.fill) {
        setColour(cr, s);
        cairo_fill(cr);
      } else {
        stroke(cr, s);
      }
      break;
    case Shape::Line:
      cairo_move_to(cr, s.x, s.y);
      cairo_line_to(cr, s.x + s.w, s.y + s.h);
      stroke(cr, s);
      break;
    case Shape::Polyline:
      for (size_t i = 0; i < s.points.size(); ++i)
        (i == 0 ? cairo_move_to : cairo_line_to)(cr, s.points[i].first, s.points[i].second);
      stroke(cr, s);
      break;
    case Shape::Text: {
      cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                             s.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, s.size);
      cairo_text_extents_t e;
      cairo_text_extents(cr, s.text.c_str(), &e);
      // Cairo draws from the left end of the baseline, so the text is shifted by its advance: with
      // x 100 and advance 40, anchor 1 starts at 80, anchor 2 at 60.
      double x = s.x - (s.anchor == 1 ? e.x_advance / 2 : s.anchor == 2 ? e.x_advance : 0);
      cairo_move_to(cr, x, s.y);
      setColour(cr, s);
      cairo_show_text(cr, s.text.c_str());
      break;
    }
  }
}

// Cairo may deliver the PNG in several pieces, so each is added at the end.
cairo_status_t append(void *closure, const unsigned char *data, unsigned int length) {
  auto *out = static_cast<std::vector<uint8_t> *>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::vector<uint8_t> moduleRollPng(const Drawing &d) {
  // Rounded up so that a fractional edge keeps its pixel: 100.2 becomes 101.
  int w = static_cast<int>(std::ceil(d.width)), h = static_cast<int>(std::ceil(d.height));
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), &cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(
        std::string("cannot make a picture of ") + std::to_string(w) + " x " + std::to_string(h) +
        " pixels: " + cairo_status_to_string(cairo_surface_status(surface.get())));
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                        &cairo_destroy);
  // A new surface starts out black.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  forEachShape(d, [&](const Shape &s) { paint(cr.get(), s); });
  // A Cairo context keeps its first error and ignores later drawing, so one check covers all
  // shapes.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("drawing failed: ") +
                             cairo_status_to_string(cairo_status(cr.get())));
  cairo_surface_flush(surface.get());
  std::vector<uint8_t> png;
  cairo_status_t st = cairo_surface_write_to_png_stream(surface.get(), append, &png);
  if (st != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("PNG encoding failed: ") + cairo_status_to_string(st));
  return png;
}

}  // namespace kelvora::host
