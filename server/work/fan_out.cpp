/*
 * Runs one delivery per server on its own thread, each with its own slot in a shared map, and
 * joins the threads before returning that map. A lone question is asked on the calling thread.
 */
#include "server/work/fan_out.h"

#include <system_error>
#include <thread>
#include <vector>

namespace qzserver {

std::map<int32_t, std::optional<PeerReply>> ask_servers(
    const WorkPlace& place, Delivery kind, const std::map<int32_t, std::string>& bodies,
    std::chrono::milliseconds limit) {
    std::map<int32_t, std::optional<PeerReply>> replies;
    for (const auto& [id, body] : bodies) replies[id];  // every slot exists before the threads
    if (bodies.empty()) return replies;
    // One point in time for all, so a thread started late gets no extra time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto ask = [&](int32_t id, const std::string& body) {
        // Finds the slot without inserting, so the threads leave the map's structure alone.
        replies.at(id) = deliver_to(place, id, kind, body, deadline);
    };
    if (bodies.size() == 1) {
        ask(bodies.begin()->first, bodies.begin()->second);
        return replies;
    }
    std::vector<std::thread> threads;
    threads.reserve(bodies.size());
    for (const auto& [id, body] : bodies) {
        try {
            threads.emplace_back(ask, id, std::cref(body));
        } catch (const std::system_error&) {
            ask(id, body);  // no thread to be had: asked in turn, still within the deadline
        }
    }
    for (auto& t : threads) t.join();
    return replies;
}

}  // namespace qzserver
