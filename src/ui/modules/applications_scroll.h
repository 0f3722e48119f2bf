// The applications page's vertical scrolling: steps from the content and page heights, and
// the position kept as a per-mille share of the scrollable range so a resize keeps it.
#pragma once

#include <algorithm>

namespace ui {

class ApplicationsScroll {
  public:
    void set_heights(int content, int page) {
        content_ = content;
        page_ = page;
        position_ =
            range() > 0 ? static_cast<int>(static_cast<long long>(permille_) * range() / 1000) : 0;
    }
    int range() const { return std::max(0, content_ - page_); }
    int line_step() const { return std::max(5, (content_ - page_) / 20); }
    int page_step() const { return std::max(5, (content_ - page_) / 10); }
    int position() const { return position_; }

    // The thumb, or a step: clamped to the range.
    void move_to(int position) {
        position_ = std::clamp(position, 0, range());
        permille_ =
            range() > 0 ? static_cast<int>(static_cast<long long>(position_) * 1000 / range()) : 0;
    }
    void move_by(int delta) { move_to(position_ + delta); }

  private:
    int content_ = 0, page_ = 0, position_ = 0, permille_ = 0;
};

}  // namespace ui
