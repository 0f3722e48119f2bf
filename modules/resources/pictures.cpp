#include "pictures.h"

#include <algorithm>
#include <cmath>

#include "qzmodule.h"

namespace qzres {
namespace {

constexpr Colour blue{46, 134, 222}, light_blue{130, 186, 240}, grey{154, 160, 166},
    white{255, 255, 255}, green{46, 170, 90}, yellow{245, 190, 60}, dark_yellow{220, 160, 40},
    red{220, 60, 60}, gold{240, 180, 30}, navy{40, 70, 140};

void person(Canvas& c, double cx, double scale, Colour col) {
    c.circle(cx, 0.34, 0.17 * scale, col);
    c.shoulders(cx, 0.98, 0.32 * scale, 0.40 * scale, 0.94, col);
}

void friend_online(Canvas& c) {
    person(c, 0.5, 1.0, blue);
    c.circle(0.80, 0.80, 0.14, white);
    c.circle(0.80, 0.80, 0.10, green);
}
void friend_offline(Canvas& c) {
    person(c, 0.5, 1.0, grey);
}
void group(Canvas& c) {
    c.circle(0.68, 0.30, 0.14, light_blue);
    c.shoulders(0.68, 0.90, 0.27, 0.34, 0.86, light_blue);
    c.circle(0.38, 0.38, 0.16, blue);
    c.shoulders(0.38, 1.02, 0.30, 0.38, 0.96, blue);
}
void star(Canvas& c, double cx, double cy, double r, Colour col) {
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < 10; ++i) {
        double a = -M_PI / 2 + i * M_PI / 5, rr = (i % 2) ? r * 0.45 : r;
        pts.emplace_back(cx + rr * std::cos(a), cy + rr * std::sin(a));
    }
    c.polygon(pts, col);
}
void group_admin(Canvas& c) {
    person(c, 0.42, 0.95, blue);
    star(c, 0.76, 0.72, 0.22, gold);
}
void tray(Canvas& c) {
    c.rounded_rect(0.04, 0.04, 0.96, 0.96, 0.22, blue);
    c.rounded_rect(0.20, 0.24, 0.80, 0.66, 0.12, white);
    c.polygon({{0.30, 0.62}, {0.46, 0.64}, {0.28, 0.80}}, white);
    c.circle(0.36, 0.45, 0.05, blue);
    c.circle(0.50, 0.45, 0.05, blue);
    c.circle(0.64, 0.45, 0.05, blue);
}
void add_friend(Canvas& c) {
    person(c, 0.40, 0.95, blue);
    c.rounded_rect(0.62, 0.66, 0.96, 0.78, 0.03, green);
    c.rounded_rect(0.73, 0.55, 0.85, 0.89, 0.03, green);
}
void folder(Canvas& c) {
    c.rounded_rect(0.06, 0.18, 0.46, 0.36, 0.06, dark_yellow);
    c.rounded_rect(0.06, 0.26, 0.94, 0.84, 0.08, dark_yellow);
    c.rounded_rect(0.06, 0.36, 0.94, 0.84, 0.08, yellow);
}
void options(Canvas& c) {
    for (int i = 0; i < 8; ++i) {
        double a = i * M_PI / 4;
        c.circle(0.5 + 0.34 * std::cos(a), 0.5 + 0.34 * std::sin(a), 0.10, grey);
    }
    c.ring(0.5, 0.5, 0.36, 0.13, grey);
}
void quit(Canvas& c) {
    c.ring(0.5, 0.55, 0.38, 0.28, red);
    c.rounded_rect(0.38, 0.04, 0.62, 0.30, 0.02, white);
    c.rounded_rect(0.45, 0.06, 0.55, 0.55, 0.04, red);
}
void send(Canvas& c) {
    c.polygon({{0.06, 0.46}, {0.94, 0.10}, {0.62, 0.90}, {0.48, 0.58}}, blue);
    c.polygon({{0.48, 0.58}, {0.94, 0.10}, {0.40, 0.80}}, navy);
}
void app_files(Canvas& c) {
    c.rounded_rect(0.02, 0.02, 0.98, 0.98, 0.18, {255, 236, 200});
    folder(c);
}
void app_history(Canvas& c) {
    c.circle(0.5, 0.5, 0.46, green);
    c.circle(0.5, 0.5, 0.36, white);
    c.rounded_rect(0.46, 0.22, 0.54, 0.54, 0.03, navy);
    c.polygon({{0.47, 0.47}, {0.53, 0.53}, {0.74, 0.68}, {0.70, 0.72}}, navy);
}
void app_manual(Canvas& c) {
    c.rounded_rect(0.14, 0.06, 0.86, 0.94, 0.08, navy);
    c.rounded_rect(0.24, 0.12, 0.80, 0.80, 0.04, white);
    for (double y : {0.24, 0.36, 0.48, 0.60}) c.rounded_rect(0.32, y, 0.72, y + 0.05, 0.02, grey);
}
void app_sample(Canvas& c) {
    c.rounded_rect(0.02, 0.02, 0.98, 0.98, 0.18, green);
    star(c, 0.5, 0.54, 0.36, white);
}
void app_contacts(Canvas& c) {
    c.rounded_rect(0.02, 0.02, 0.98, 0.98, 0.18, blue);
    c.rounded_rect(0.14, 0.16, 0.86, 0.84, 0.08, white);
    person(c, 0.36, 0.62, blue);
    for (double y : {0.36, 0.50, 0.64}) c.rounded_rect(0.56, y, 0.78, y + 0.06, 0.02, grey);
}
void app_chart(Canvas& c) {
    c.rounded_rect(0.02, 0.02, 0.98, 0.98, 0.18, {250, 240, 250});
    c.rounded_rect(0.16, 0.54, 0.32, 0.86, 0.03, red);
    c.rounded_rect(0.42, 0.30, 0.58, 0.86, 0.03, blue);
    c.rounded_rect(0.68, 0.14, 0.84, 0.86, 0.03, green);
}

}  // namespace

// Zero bytes mean fully transparent. The cast comes first so that the whole product is computed in
// size_t; a size of 32 takes 4096 bytes.
Canvas::Canvas(int size) : size_(size), pixels_(static_cast<size_t>(size) * size * 4, 0) {}

// inside(x, y) gets unit coordinates and answers whether the point belongs to the shape. The
// samples sit at the centres of a 4 x 4 grid, at 0.125, 0.375, 0.625 and 0.875 of a pixel, and the
// share of hits becomes the coverage that smooths the edges.
template <class Inside>
void Canvas::fill(Inside inside, Colour c) {
    constexpr int n = 4;
    for (int py = 0; py < size_; ++py) {
        for (int px = 0; px < size_; ++px) {
            int hits = 0;
            for (int sy = 0; sy < n; ++sy)
                for (int sx = 0; sx < n; ++sx)
                    hits += inside((px + (sx + 0.5) / n) / size_, (py + (sy + 0.5) / n) / size_);
            // Pixels the shape misses keep their bytes. With the opaque colours used here, a
            // single hit makes a at least 1/16, so oa is above zero in the division below.
            if (!hits) continue;
            // Straight alpha "over": what is painted covers what was there by its coverage.
            double a = c.a / 255.0 * hits / (n * n);
            uint8_t* p = &pixels_[(static_cast<size_t>(py) * size_ + px) * 4];
            // Dividing by oa in mix takes the weight out of the colour again, as straight alpha
            // needs. Opaque blue with 8 of 16 hits on an empty pixel gives a = oa = 0.5: the
            // colour bytes stay 46, 134, 222 and the alpha byte becomes 128.
            double da = p[3] / 255.0, oa = a + da * (1 - a);
            auto mix = [&](uint8_t src, uint8_t dst) {
                return static_cast<uint8_t>(std::lround((src * a + dst * da * (1 - a)) / oa));
            };
            p[0] = mix(c.b, p[0]);
            p[1] = mix(c.g, p[1]);
            p[2] = mix(c.r, p[2]);
            p[3] = static_cast<uint8_t>(std::lround(oa * 255));
        }
    }
}

void Canvas::circle(double cx, double cy, double r, Colour c) {
    fill([&](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }, c);
}

void Canvas::ring(double cx, double cy, double ro, double ri, Colour c) {
    fill(
        [&](double x, double y) {
            // Squared distances are compared with squared radii, which saves the root; both edges
            // belong to the ring.
            double d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            return d <= ro * ro && d >= ri * ri;
        },
        c);
}

void Canvas::rounded_rect(double x0, double y0, double x1, double y1, double r, Colour c) {
    fill(
        [&](double x, double y) {
            if (x < x0 || x > x1 || y < y0 || y > y1) return false;
            // dx and dy measure how far the point lies outside the rectangle shrunk by r, and are
            // 0 within it, so only the corners are rounded. For 0.04 to 0.96 with r 0.22, the
            // point (0.10, 0.10) has dx = dy = 0.16; 0.0512 exceeds 0.0484, so it is outside.
            double dx = std::max({x0 + r - x, 0.0, x - (x1 - r)});
            double dy = std::max({y0 + r - y, 0.0, y - (y1 - r)});
            return dx * dx + dy * dy <= r * r;
        },
        c);
}

void Canvas::shoulders(double cx, double cy, double rx, double ry, double y_cut, Colour c) {
    fill(
        [&](double x, double y) {
            // Scaling by the radii turns the ellipse into a unit circle; y_cut then flattens its
            // lower part.
            double u = (x - cx) / rx, v = (y - cy) / ry;
            return y <= y_cut && u * u + v * v <= 1;
        },
        c);
}

void Canvas::polygon(const std::vector<std::pair<double, double>>& pts, Colour c) {
    fill(
        [&](double x, double y) {
            // Even-odd rule: each edge crossed to the right of the point flips the answer. j
            // starts at the last corner, which closes the outline. The test on yi and yj passes
            // over horizontal edges, so yj - yi is not zero when it divides.
            bool in = false;
            for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
                auto [xi, yi] = pts[i];
                auto [xj, yj] = pts[j];
                if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
            }
            return in;
        },
        c);
}

const std::vector<Picture>& pictures() {
    static const std::vector<Picture> all = {
        {QZ_RES_FRIEND_ONLINE, friend_online},
        {QZ_RES_FRIEND_OFFLINE, friend_offline},
        {QZ_RES_GROUP, group},
        {QZ_RES_GROUP_ADMIN, group_admin},
        {QZ_RES_TRAY, tray},
        {QZ_RES_BUTTON_ADD_FRIEND, add_friend},
        {QZ_RES_BUTTON_FILES, folder},
        {QZ_RES_BUTTON_OPTIONS, options},
        {QZ_RES_BUTTON_QUIT, quit},
        {QZ_RES_BUTTON_SEND, send},
        {QZ_RES_APP_FILES, app_files},
        {QZ_RES_APP_HISTORY, app_history},
        {QZ_RES_APP_MANUAL, app_manual},
        {QZ_RES_APP_SAMPLE, app_sample},
        {QZ_RES_APP_CHART, app_chart},
        {QZ_RES_APP_CONTACTS, app_contacts},
    };
    return all;
}

}  // namespace qzres
