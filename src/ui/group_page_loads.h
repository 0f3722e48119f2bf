// The group pages start their one-shot loaders through a guarded handle: a load that ends
// after its page has gone frees its list instead of reaching the page.
#pragma once

#include <memory>
#include <utility>

#include "platform/messages.h"

namespace ui {

// Starts an auto-delete loader (CLoadGroupUserTh, CLoadGroupFileTh) that keeps the handle
// alive until it has posted.
template <class Loader>
void start_guarded_load(std::shared_ptr<platform::GuardedTarget> target, int group_id) {
    struct Kept : Loader {
        Kept(std::shared_ptr<platform::GuardedTarget> t, int id)
            : Loader(t.get(), id), target(std::move(t)) {}
        std::shared_ptr<platform::GuardedTarget> target;
    };
    (new Kept(std::move(target), group_id))->start();
}

}  // namespace ui
