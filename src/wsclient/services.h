// The numbered table of host functions that function modules, qzcli and the client's own
// windows call: get_service(n) for n in 1..118, cast to the slot's type in sdk/qzmodule.h.
//
// Every slot always holds a function. Until a library installs its own, a slot holds a
// placeholder that shows "不支持的操作" and returns the slot's failure value. Each library
// installs its slots with one explicit call at start; nothing is installed by static
// initialisers.
#pragma once

#include <cstdint>
#include <memory>

#include "wsclient/service_table.h"

namespace platform {
class StopScope;
}

namespace wsclient {

class WorkConnection;

// A module's connection handle is one of the client's own connections.
inline WorkConnection* connection_of(qz_connection* c) {
    return reinterpret_cast<WorkConnection*>(c);
}
inline qz_connection* handle_of(WorkConnection* c) {
    return reinterpret_cast<qz_connection*>(c);
}

// Host function n, or null outside 1..118 (0 and negative numbers included).
void* get_service(int32_t n);

// Puts fn into slot n (1..118); null puts the placeholder back. Ignored outside the range.
void set_service(int32_t n, void* fn);

// Counts an installation of slot n (see installations()).
void note_installation(int32_t n);

// Puts fn into slot n as the slot's type in the table: a function whose arguments differ
// from the module interface does not compile.
template <int32_t n>
void install_service(typename ServiceType<n>::fn fn) {
    set_service(n, reinterpret_cast<void*>(fn));
    note_installation(n);
}

// A test's stand-in for slot n, as Fn, the slot's type in sdk/qzmodule.h; not counted as
// an installation.
template <class Fn>
void install_service(int32_t n, Fn fn) {
    set_service(n, reinterpret_cast<void*>(fn));
}

// How often slot n was installed by install_service since reset_installations(): each
// library installs the slots the table gives it, each once.
int32_t installations(int32_t n);
void reset_installations();

// The placeholder of slot n (null outside the range).
void* service_placeholder(int32_t n);

// Installs the slots of this library: remote SQL, configuration, connections, the cipher,
// hex and digest helpers and the text list.
void install_services();

// Makes scope the one that function modules' calls run in and answers the one before (null:
// none). A module's own threads enter no scope of their own: a call through qz_get_service on
// such a thread enters this one, so its connections shut and its boxes answer when the owner
// stops it. Calls on the thread that set it (the host's) and on threads already in a scope
// stay as they are: the host's thread stops the scope and goes on calling after.
std::shared_ptr<platform::StopScope> set_module_scope(std::shared_ptr<platform::StopScope> scope);

}  // namespace wsclient

// The getter in the form modules receive it: slot n's function as get_service gives it,
// called in the module scope (set_module_scope).
extern "C" void* qz_get_service(int32_t n);
