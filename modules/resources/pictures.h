// The client's pictures as shapes on a unit square, drawn to BGRA at any size.
#pragma once

#include <cstdint>
#include <vector>

namespace qzres {

struct Picture {
    uint16_t id;
    void (*draw)(class Canvas&);
};

// Straight-alpha colour.
struct Colour {
    uint8_t r, g, b, a = 255;
};

// A square of size x size BGRA pixels; shapes are given in unit coordinates (0..1, y down)
// and covered with 4 x 4 samples a pixel, painted one over the other.
class Canvas {
  public:
    explicit Canvas(int size);
    void circle(double cx, double cy, double r, Colour c);
    void ring(double cx, double cy, double r_outer, double r_inner, Colour c);
    void rounded_rect(double x0, double y0, double x1, double y1, double radius, Colour c);
    // Half a person: an ellipse cut off at y_cut.
    void shoulders(double cx, double cy, double rx, double ry, double y_cut, Colour c);
    void polygon(const std::vector<std::pair<double, double>>& points, Colour c);

    int size() const { return size_; }
    const std::vector<uint8_t>& pixels() const { return pixels_; }

  private:
    template <class Inside>
    void fill(Inside inside, Colour c);
    int size_;
    std::vector<uint8_t> pixels_;
};

const std::vector<Picture>& pictures();

}  // namespace qzres
