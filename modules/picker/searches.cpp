#include "searches.h"

#include <QMetaObject>
#include <QObject>
#include <list>
#include <mutex>
#include <thread>

namespace userpicker {

namespace {

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

std::mutex workers_mutex;
std::list<Worker> workers;
std::atomic<bool> stop_asked{false};
// Answers wait here for the UI thread; deleting it drops those not yet delivered. Made and
// deleted on the UI thread; workers only post to it, and it goes only after they are joined.
QObject* mailbox = nullptr;

// Joins the threads whose work is over: they have nothing left to wait for.
void reap() {
    std::list<Worker> finished;
    {
        std::lock_guard hold(workers_mutex);
        for (auto it = workers.begin(); it != workers.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), workers, it);
            it = next;
        }
    }
    for (auto& w : finished) w.thread.join();
}

void post(QObject* to, std::function<void(ServerAnswer)> deliver,
          std::shared_ptr<ServerAnswer> answer) {
    QMetaObject::invokeMethod(
        to,
        [deliver = std::move(deliver), answer] {
            deliver(std::move(*answer));
            reap();
        },
        Qt::QueuedConnection);
}

}  // namespace

ServerAnswer search_server(int32_t server, const QString& query, const Cancel& cancel) {
    ServerAnswer answer;
    answer.server = server;
    qzkit::Directory directory;
    const auto divisions = directory.divisions(server);
    answer.failed = divisions.empty();
    for (const auto& d : divisions) {
        if (cancel->load() || stopping()) break;
        for (auto& p : directory.people(server, d.code, divisions))
            if (qzkit::matches(p, query)) answer.people.push_back(std::move(p));
    }
    return answer;
}

ServerAnswer list_division(int32_t server, const std::string& division,
                           const std::vector<qzkit::DivisionItem>& names) {
    ServerAnswer answer;
    answer.server = server;
    answer.people = qzkit::Directory().people(server, division, names);
    return answer;
}

void start_work(int32_t server, std::function<ServerAnswer()> work,
                std::function<void(ServerAnswer)> deliver) {
    reap();
    if (!mailbox) mailbox = new QObject;
    QObject* to = mailbox;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard hold(workers_mutex);
    try {
        std::thread t([server, work = std::move(work), deliver, to, done]() mutable {
            auto answer = std::make_shared<ServerAnswer>();
            try {
                *answer = work();
            } catch (...) {
                *answer = ServerAnswer{server, true, {}};
            }
            post(to, std::move(deliver), answer);
            done->store(true);
        });
        workers.push_back({std::move(t), done});
    } catch (const std::system_error&) {
        // No thread to be had: the server's answer is a failure, delivered as any other.
        post(to, std::move(deliver),
             std::make_shared<ServerAnswer>(ServerAnswer{server, true, {}}));
    }
}

void stop_searches() {
    stop_asked.store(true);
}

bool stopping() {
    return stop_asked.load();
}

void end_searches() {
    stop_asked.store(true);
    std::list<Worker> all;
    {
        std::lock_guard hold(workers_mutex);
        all.swap(workers);
    }
    for (auto& w : all) w.thread.join();
    delete mailbox;
    mailbox = nullptr;
    stop_asked.store(false);
}

size_t busy_searches() {
    std::lock_guard hold(workers_mutex);
    size_t n = 0;
    for (const auto& w : workers) n += w.done->load() ? 0 : 1;
    return n;
}

}  // namespace userpicker
