/*
 * Passes log entries to the registered sinks on the calling thread, under one recursive lock that
 * also guards the mask, the ids and the sink list. A sink that throws an std::exception is
 * removed, and its error goes through the same write path to the sinks that remain.
 */
#include "qzrt/log.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

namespace qzrt {

std::string type_name(const std::type_info& t) {
    int status = 0;
    char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : t.name();
    // The demangled name is allocated with malloc, so it needs free; on failure d is null and free
    // does nothing.
    std::free(d);
    return out;
}

log_dispatcher& log_dispatcher::instance() {
    static log_dispatcher* d = new log_dispatcher;  // never destroyed: threads may log at exit
    return *d;
}

int log_dispatcher::add_sink(sink s) {
    unique_lock g(lock_);
    auto e = std::make_shared<entry>();
    e->id = next_id_++;
    e->fn = std::move(s);
    sinks_.push_back(e);
    return e->id;
}

void log_dispatcher::remove_sink(int id) {
    unique_lock g(lock_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if ((*it)->id == id) {
            (*it)->removed = true;
            // Erasing alone is not enough: a snapshot that write() is walking may still hold the
            // entry, and the removed flag makes it skip it.
            sinks_.erase(it);
            return;
        }
    }
}

void log_dispatcher::set_mask(int mask) {
    unique_lock g(lock_);
    mask_ = mask;
}

int log_dispatcher::mask() const {
    unique_lock g(lock_);
    return mask_;
}

void log_dispatcher::write(int level, const std::string& tag, const std::string& text) noexcept {
    try {
        unique_lock g(lock_);
        // Levels are bits: the initial mask 7 passes 1, 2 and 4 but drops 8.
        if ((level & mask_) == 0) return;
        const std::time_t now = std::time(nullptr);
        // Iterate over a snapshot: a failing sink's nested write changes the list.
        const auto snapshot = sinks_;
        for (const auto& e : snapshot) {
            if (e->removed) continue;
            try {
                e->fn(level, now, tag, text);
            } catch (const std::exception& ex) {
                // Removal must precede the nested write, or the failing sink would receive its own
                // error and could throw again without end.
                remove_sink(e->id);
                write(2, type_name(typeid(ex)), ex.what());
            }
        }
    } catch (...) {
        // Logging never takes the caller down.
    }
}

void log_dispatcher::write_exception(int level, const std::exception& e) noexcept {
    try {
        write(level, type_name(typeid(e)), e.what());
    } catch (...) {
    }
}

}  // namespace qzrt
