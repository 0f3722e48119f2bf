// The host's view of the service table, whose one line per slot is QZ_SLOT_TABLE in the SDK
// header: number, name, function type, what its placeholder returns until the slot is
// installed, and the library that installs it. A new slot is that line, its function type
// in the SDK header and its install call; the tests fail for a slot no library installs or
// one installed twice.
//
// The placeholder's value is for slots that return a number or qz_bool; a slot that returns
// a pointer gets null and one that returns nothing gets nothing (written 0 in the table).
#pragma once

#include <cstdint>
#include <iterator>
#include <type_traits>

#include "sdk/qzmodule.h"

namespace wsclient {

// The library whose install_services() (or, for the shell, install_module_services())
// fills a slot.
enum class ServiceOwner { wsclient, transfer, group, shell };

struct ServiceSlot {
    int32_t number;
    const char* name;
    ServiceOwner owner;
};

inline constexpr ServiceSlot service_table[] = {
#define QZ_SERVICE_ENTRY(n, name, type, fail, owner) {n, #name, ServiceOwner::owner},
    QZ_SLOT_TABLE(QZ_SERVICE_ENTRY)
#undef QZ_SERVICE_ENTRY
};

// Slots a later library wraps: it installs its own function over the owner's and hands on
// what is not its own (the group records beside the transfer's in slot 110).
struct WrappedSlot {
    int32_t number;
    ServiceOwner by;
};
inline constexpr WrappedSlot wrapped_services[] = {{QZ_SLOT_FREE_RECORD, ServiceOwner::group}};

// How often a library installs slot n: once when it owns the slot, once when it wraps it.
constexpr int32_t installs_by(const ServiceSlot& slot, ServiceOwner library) {
    int32_t n = slot.owner == library ? 1 : 0;
    for (const auto& w : wrapped_services) n += w.number == slot.number && w.by == library;
    return n;
}

constexpr int32_t service_count = static_cast<int32_t>(std::size(service_table));

// Slot n is the table's n-th line: none left out, none twice.
constexpr bool numbered_in_order() {
    for (int32_t i = 0; i < service_count; ++i)
        if (service_table[i].number != i + 1) return false;
    return true;
}
static_assert(numbered_in_order(), "service table lines out of order, missing or doubled");
static_assert(service_count == QZ_SLOT_COUNT, "the module interface has QZ_SLOT_COUNT slots");

template <class F>
struct ServiceReturn;
template <class R, class... A>
struct ServiceReturn<R (*)(A...)> {
    using type = R;
    static constexpr bool null_or_nothing = std::is_pointer_v<R> || std::is_void_v<R>;
};

// A slot that returns null or nothing has no failure value of its own.
#define QZ_SERVICE_CHECK(n, name, type, fail, owner)                  \
    static_assert(fail == 0 || !ServiceReturn<type>::null_or_nothing, \
                  "slot " #n " returns null or nothing: write 0");
QZ_SLOT_TABLE(QZ_SERVICE_CHECK)
#undef QZ_SERVICE_CHECK

// The function type of slot n.
template <int32_t n>
struct ServiceType;
#define QZ_SERVICE_TYPE(n, name, type, fail, owner) \
    template <>                                     \
    struct ServiceType<n> {                         \
        using fn = type;                            \
    };
QZ_SLOT_TABLE(QZ_SERVICE_TYPE)
#undef QZ_SERVICE_TYPE

}  // namespace wsclient
