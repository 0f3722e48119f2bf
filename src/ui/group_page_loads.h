// The group pages start their one-shot loaders through a guarded handle: a load that ends
// after its page has gone frees its list instead of reaching the page.
#pragma once

#include <memory>
#include <utility>

#include "group/threads.h"
#include "platform/messages.h"
#include "platform/stop_scope.h"
#include "sdk/qzmodule.h"
#include "wsclient/services.h"

namespace ui {

// Starts an auto-delete loader (CLoadGroupUserTh, CLoadGroupFileTh) that keeps the handle
// alive until it has posted. It works inside the page's stop scope: a page that goes shuts
// its request down instead of leaving it to its time-out.
template <class Loader>
void start_guarded_load(std::shared_ptr<platform::GuardedTarget> target,
                        std::shared_ptr<platform::StopScope> scope, int group_id) {
    struct Kept : Loader {
        Kept(std::shared_ptr<platform::GuardedTarget> t, std::shared_ptr<platform::StopScope> s,
             int id)
            : Loader(t.get(), id), target(std::move(t)), scope(std::move(s)) {}
        void run() override {
            platform::StopScope::Enter in(scope);
            Loader::run();
        }
        std::shared_ptr<platform::GuardedTarget> target;
        std::shared_ptr<platform::StopScope> scope;
    };
    (new Kept(std::move(target), std::move(scope), group_id))->start();
}

// A received list goes back through slot 111 once its records are copied, also after a
// failed load.
inline void free_received(group::ListPayload& p) {
    auto* list = reinterpret_cast<qz_record_list*>(p.take());
    if (!list) return;
    reinterpret_cast<qz_free_record_list_fn>(wsclient::get_service(111))(&list);
}

}  // namespace ui
