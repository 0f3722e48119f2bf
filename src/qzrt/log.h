// Process-wide log dispatcher. The client registers no sink; tests and tools may.
#pragma once

#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qzrt/threads.h"

namespace qzrt {

class log_dispatcher {
  public:
    using sink = std::function<void(int level, std::time_t when, const std::string& tag,
                                    const std::string& text)>;

    static log_dispatcher& instance();

    // Returns an id for remove_sink.
    int add_sink(sink s);
    void remove_sink(int id);
    void set_mask(int mask);
    int mask() const;

    // Hands the entry to every sink when level shares a bit with the mask. A sink that throws
    // is dropped and its exception is written at level 2.
    void write(int level, const std::string& tag, const std::string& text) noexcept;
    void write_exception(int level, const std::exception& e) noexcept;

  private:
    log_dispatcher() = default;
    struct entry {
        int id;
        sink fn;
        bool removed = false;
    };
    mutable mutex lock_;  // recursive: a failing sink's report re-enters write()
    std::vector<std::shared_ptr<entry>> sinks_;
    int mask_ = 7;
    int next_id_ = 1;
};

// Readable type name of an object's dynamic type.
std::string type_name(const std::type_info& t);

}  // namespace qzrt
