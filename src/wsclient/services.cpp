#include "wsclient/services.h"

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/stop_scope.h"
#include "sdk/qzmodule.h"
#include "wsclient/errors.h"
#include "wsclient/slot_calls.h"

namespace wsclient {
namespace {

// Slot n sits at index n - 1, and null means not installed. The entries are atomic so that one
// thread may look a slot up while another fills it.
std::array<std::atomic<void*>, service_count> slots{};
// Counts installations per slot and has no part in the lookup.
std::array<std::atomic<int32_t>, service_count> installed{};

// Drops the function's type, so whoever calls through the address must first cast it back to the
// slot's exact function type.
template <class F>
void* as_address(F fn) {
    return reinterpret_cast<void*>(fn);
}

// A placeholder for a slot whose work comes with a later part of the client.
template <class F, long fail>
struct Placeholder;
// Splits the slot's function type so that fn has the same parameters and return type and can stand
// in the slot as it is. A call shows err_unsupported, then returns null for a pointer, nothing for
// void, and otherwise the table's failure value.
template <class R, class... A, long fail>
struct Placeholder<R (*)(A...), fail> {
    static R fn(A...) noexcept {
        show_failure(std::make_exception_ptr(QZException(err_unsupported)));
        if constexpr (std::is_pointer_v<R>)
            return nullptr;
        else if constexpr (!std::is_void_v<R>)
            return static_cast<R>(fail);
    }
};
// Slot n's placeholder, from the table.
const std::array<void*, service_count>& placeholders() {
    // Built once, on first use, with one entry per table line. The lines are numbered from 1
    // without gaps, so entry n - 1 belongs to slot n.
    static const std::array<void*, service_count> table = {
#define QZ_PLACEHOLDER(n, name, type, fail, owner) as_address(&Placeholder<type, fail>::fn),
        QZ_SLOT_TABLE(QZ_PLACEHOLDER)
#undef QZ_PLACEHOLDER
    };
    return table;
}

std::mutex module_scope_mutex;
std::shared_ptr<platform::StopScope> module_scope;
std::thread::id module_scope_owner;

// The scope a module's call on this thread enters, if any.
std::shared_ptr<platform::StopScope> scope_for_module_call() {
    if (platform::current_stop_scope()) return nullptr;
    std::lock_guard g(module_scope_mutex);
    if (std::this_thread::get_id() == module_scope_owner) return nullptr;
    return module_scope;
}

// Slot n as modules call it: whatever the slot holds at the time, in the module scope.
template <int32_t n, class F>
struct ModuleCall;
template <int32_t n, class R, class... A>
struct ModuleCall<n, R (*)(A...)> {
    static R fn(A... a) {
        std::optional<platform::StopScope::Enter> in;
        if (auto scope = scope_for_module_call()) in.emplace(std::move(scope));
        return reinterpret_cast<R (*)(A...)>(get_service(n))(a...);
    }
};
const std::array<void*, service_count>& module_calls() {
    static const std::array<void*, service_count> table = {
#define QZ_MODULE_CALL(n, name, type, fail, owner) as_address(&ModuleCall<n, type>::fn),
        QZ_SLOT_TABLE(QZ_MODULE_CALL)
#undef QZ_MODULE_CALL
    };
    return table;
}

bool in_range(int32_t n) {
    // One unsigned comparison covers both ends: 0 wraps to 4294967295 and -1 becomes 4294967294,
    // both far above service_count.
    return static_cast<uint32_t>(n) - 1u < static_cast<uint32_t>(service_count);
}

}  // namespace

// Null comes back only for a number outside the table; a slot nobody has filled still yields
// something callable. A module that keeps a placeholder's address goes on calling the placeholder
// after the slot is installed, so it has to ask again.
void* get_service(int32_t n) {
    if (!in_range(n)) return nullptr;
    size_t i = static_cast<size_t>(n - 1);
    // Pairs with the release store in set_service: a thread that sees the function also sees what
    // the installer wrote before storing it.
    void* fn = slots[i].load(std::memory_order_acquire);
    return fn ? fn : placeholders()[i];
}

// Storing null brings the placeholder back. A number out of range is ignored.
void set_service(int32_t n, void* fn) {
    if (in_range(n)) slots[static_cast<size_t>(n - 1)].store(fn, std::memory_order_release);
}

void note_installation(int32_t n) {
    if (in_range(n)) installed[static_cast<size_t>(n - 1)]++;
}

// A number out of range reads as 0, like a slot never installed.
int32_t installations(int32_t n) {
    return in_range(n) ? installed[static_cast<size_t>(n - 1)].load() : 0;
}

// Clears the counts only; the functions stay in their slots. Each count is reset on its own, so a
// reader running alongside may see some old and some new.
void reset_installations() {
    for (auto& count : installed) count = 0;
}

// Gives the placeholder even when the slot is filled, so comparing it with get_service tells
// whether a slot is installed.
void* service_placeholder(int32_t n) {
    return in_range(n) ? placeholders()[static_cast<size_t>(n - 1)] : nullptr;
}

std::shared_ptr<platform::StopScope> set_module_scope(std::shared_ptr<platform::StopScope> scope) {
    std::lock_guard g(module_scope_mutex);
    module_scope_owner = std::this_thread::get_id();
    return std::exchange(module_scope, std::move(scope));
}

void install_services() {
    install_sql_slots();
    install_session_slots();
    install_cipher_slots();
}

}  // namespace wsclient

extern "C" void* qz_get_service(int32_t n) {
    using namespace wsclient;
    return in_range(n) ? module_calls()[static_cast<size_t>(n - 1)] : nullptr;
}
