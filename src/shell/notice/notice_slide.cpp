#include "shell/notice/notice_slide.h"

#include "shell/notice/notice_text.h"

namespace shell {

void NoticeSlide::slide_in(const NoticeGeometry& g) {
    geometry_ = g;
    y_ = g.area_height;
    visible_ = true;
    timers_.start(timer_slide_in, step_ms);
}

void NoticeSlide::on_timer(int id) {
    switch (id) {
        case timer_slide_in:
            timers_.stop(timer_slide_out);
            if (y_ + geometry_.height <= geometry_.area_height) {
                timers_.stop(timer_slide_in);
                timers_.start(timer_wait, wait_ms);
            } else {
                y_ -= step_px;
            }
            break;
        case timer_slide_out:
            timers_.stop(timer_slide_in);
            if (y_ >= geometry_.area_height) {
                visible_ = false;
                timers_.stop(timer_slide_out);
            } else {
                y_ += step_px;
            }
            break;
        case timer_wait:
            timers_.start(timer_slide_out, step_ms);
            timers_.stop(timer_wait);
            break;
    }
}

bool NoticeSlide::click(int mode) {
    timers_.start(timer_slide_out, step_ms);
    return mode == notice_new_file;
}

}  // namespace shell
