// The picker's background work: every server of a search is asked on a thread of its own
// and its answer comes back to the UI thread. The threads belong to the module, not to a
// dialog: a dialog may go while they run (its answers are then dropped), and the module's
// end joins them, so none outlives the library.
#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory.h"

namespace userpicker {

// What one server answered.
struct ServerAnswer {
    int32_t server = 0;
    bool failed = false;  // no connection, or no division to look in
    std::vector<qzkit::PersonItem> people;
};

// Set when the answer is no longer wanted: the worker stops after its current request.
using Cancel = std::shared_ptr<std::atomic<bool>>;

// On a worker: the people of server whose name or code contains query, over all its divisions.
ServerAnswer search_server(int32_t server, const QString& query, const Cancel& cancel);
// On a worker: the people of one division; names gives the division's name.
ServerAnswer list_division(int32_t server, const std::string& division,
                           const std::vector<qzkit::DivisionItem>& names);

// Runs work (asking server) on a thread of the module and hands its answer to deliver on the
// UI thread, unless the module ends first; work that throws answers a failure. Call on the UI
// thread; work must touch no widget.
void start_work(int32_t server, std::function<ServerAnswer()> work,
                std::function<void(ServerAnswer)> deliver);
// Asks running work to stop after its current request (the host's stopAllThread).
void stop_searches();
bool stopping();
// Joins every thread and drops the answers not yet delivered (the module's end). Call on
// the UI thread; it runs no event loop.
void end_searches();
// Threads whose work has not finished yet.
size_t busy_searches();

}  // namespace userpicker
