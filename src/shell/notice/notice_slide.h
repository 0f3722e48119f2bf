// How the new-file notice slides in, waits and slides out. The window supplies the timers
// and the geometry; this class decides every move, so tests drive it with a fake timer set.
#pragma once

namespace shell {

// The notice window's three timers.
enum NoticeTimer : int { timer_slide_in = 1, timer_slide_out = 2, timer_wait = 3 };

class NoticeTimers {
  public:
    virtual ~NoticeTimers() = default;
    virtual void start(int id, int interval_ms) = 0;
    virtual void stop(int id) = 0;
};

struct NoticeGeometry {
    int area_width = 0;  // work-area extents, as the placement uses them
    int area_height = 0;
    int width = 0;  // the window's size
    int height = 0;
};

class NoticeSlide {
  public:
    static constexpr int step_ms = 10;
    static constexpr int wait_ms = 5000;
    static constexpr int step_px = 2;

    explicit NoticeSlide(NoticeTimers& timers) : timers_(timers) {}

    // Places the window just below the work area, right-aligned, and starts sliding in.
    void slide_in(const NoticeGeometry& g);
    void on_timer(int id);
    // The person looks at the notice: it stays.
    void mouse_moved() { timers_.stop(timer_wait); }
    void cancel() { timers_.start(timer_slide_out, step_ms); }
    // A click on the text slides it out; true when the file view should open.
    bool click(int mode);

    bool visible() const { return visible_; }
    int x() const { return geometry_.area_width - geometry_.width; }
    int y() const { return y_; }

  private:
    NoticeTimers& timers_;
    NoticeGeometry geometry_;
    int y_ = 0;
    bool visible_ = false;
};

}  // namespace shell
