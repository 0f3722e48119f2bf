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

// A load's answer and the number of the load it answers: overlapping loads of a page (a
// refresh, pushes) may answer out of order, and only the latest one is shown.
struct LoadAnswer : group::ListPayload {
    LoadAnswer(group::RecordList* l, int n) : ListPayload(l), load(n) {}
    int load;
};

// The numbers of one page's loads.
class PageLoads {
  public:
    int next() { return ++started_; }
    // An answer of an earlier load is stale; a payload without a number is not.
    bool stale(const platform::Payload* p) const {
        auto* a = dynamic_cast<const LoadAnswer*>(p);
        return a && a->load != started_;
    }

  private:
    int started_ = 0;
};

// Starts an auto-delete loader (CLoadGroupUserTh, CLoadGroupFileTh) that keeps the handle
// alive until it has posted, its answer numbered load. It works inside the page's stop scope:
// a page that goes shuts its request down instead of leaving it to its time-out.
template <class Loader>
void start_guarded_load(std::shared_ptr<platform::GuardedTarget> target,
                        std::shared_ptr<platform::StopScope> scope, int group_id, int load) {
    // Numbers the loader's answer on its way to the page.
    struct Numbering : platform::MessageTarget {
        void post(int msg, std::unique_ptr<platform::Payload> p, intptr_t lparam) override {
            auto* list = dynamic_cast<group::ListPayload*>(p.get());
            target->post(msg, std::make_unique<LoadAnswer>(list ? list->take() : nullptr, load),
                         lparam);
        }
        intptr_t send(int msg, std::unique_ptr<platform::Payload> p, intptr_t lparam) override {
            post(msg, std::move(p), lparam);
            return 0;
        }
        std::shared_ptr<platform::GuardedTarget> target;
        int load = 0;
    };
    struct Kept : Loader {
        Kept(std::shared_ptr<platform::GuardedTarget> t, std::shared_ptr<platform::StopScope> s,
             int id, int n)
            : Loader(&numbering, id), scope(std::move(s)) {
            numbering.target = std::move(t);
            numbering.load = n;
        }
        void run() override {
            platform::StopScope::Enter in(scope);
            Loader::run();
        }
        Numbering numbering;
        std::shared_ptr<platform::StopScope> scope;
    };
    (new Kept(std::move(target), std::move(scope), group_id, load))->start();
}

// A received list goes back through slot 111 once its records are copied, also after a
// failed load.
inline void free_received(group::ListPayload& p) {
    auto* list = reinterpret_cast<qz_record_list*>(p.take());
    if (!list) return;
    reinterpret_cast<qz_free_record_list_fn>(wsclient::get_service(111))(&list);
}

}  // namespace ui
