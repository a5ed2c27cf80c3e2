/*
 * BoxRecorder installs a box responder for its lifetime. Each box goes to on_box first, is then
 * recorded under the mutex, and is answered with the current answer.
 */
#include "support/ui_support.h"

namespace orrenta::test {

BoxRecorder::BoxRecorder(bool answer) : answer_(answer) {
    set_box_responder_for_testing([this](const ShownBox& box) {
        if (on_box) on_box(box);
        std::lock_guard<std::mutex> lock(mutex_);
        boxes_.push_back(box);
        return answer_.load();
    });
}

BoxRecorder::~BoxRecorder() { set_box_responder_for_testing(nullptr); }

std::vector<ShownBox> BoxRecorder::boxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
}

}  // namespace orrenta::test
