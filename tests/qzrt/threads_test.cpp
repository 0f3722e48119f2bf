/*
 * Exercises the thread base class, the log dispatcher, and the mutex and condition wrappers with
 * real threads. Small thread classes supply a run() that spins, throws or blocks, and log_capture
 * registers a sink to see what the threads report. The dispatcher is one shared instance, so its
 * mask and sinks must be put back after a test, or later tests would see the change. Where a
 * failure could mean waiting forever, several tests go through a future with a time limit, and
 * atomic flags order the steps between threads.
 */
#include "qzrt/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "qzrt/errors.h"
#include "qzrt/log.h"

using namespace qzrt;
using namespace std::chrono_literals;

namespace {

// Records what reaches the log dispatcher, with every level let through.
struct log_capture {
    struct entry {
        int level;
        std::string tag, text;
    };
    // Guards entries, because the sink can run on a worker thread while the test thread takes a
    // snapshot.
    std::mutex m;
    std::vector<entry> entries;
    int id;
    int old_mask;
    log_capture() {
        // The old mask is read before it is replaced so that the destructor can restore it;
        // DefaultMaskDropsStatusReports relies on the mask not staying open.
        old_mask = log_dispatcher::instance().mask();
        log_dispatcher::instance().set_mask(0xff);
        id = log_dispatcher::instance().add_sink(
            [this](int level, std::time_t, const std::string& tag, const std::string& text) {
                std::lock_guard<std::mutex> g(m);
                entries.push_back({level, tag, text});
            });
    }
    ~log_capture() {
        // The sink holds a pointer to this object, so it must be gone before the members are
        // destroyed.
        log_dispatcher::instance().remove_sink(id);
        log_dispatcher::instance().set_mask(old_mask);
    }
    std::vector<entry> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return entries;
    }
};

// Runs until told to stop.
class waiting_thread : public IThread {
  public:
    waiting_thread() : IThread("waiter", false) {}
    // Stopping has to happen here and not be left to the base class: by the time a base destructor
    // runs, `runs` and this class's run() no longer exist.
    ~waiting_thread() override { stop(); }
    std::atomic<int> runs{0};

  protected:
    void run() override {
        // Counted before the first look at stopping(), so a stop() that follows start() at once
        // does not lose the run.
        ++runs;
        while (!stopping()) std::this_thread::yield();
    }
};

class throwing_thread : public IThread {
  public:
    throwing_thread() : IThread("thrower", false) {}
    ~throwing_thread() override { stop(); }

  protected:
    void run() override { throw std::runtime_error("boom"); }
};

// Blocks until released, then returns; its destructor tells the test it was deleted.
class self_deleting_thread : public IThread {
  public:
    self_deleting_thread(std::shared_future<void> release, std::promise<void>& deleted)
        : IThread("selfdel", true), release_(std::move(release)), deleted_(deleted) {}
    // There is no stop() here, since this object is destroyed as a result of its own run() ending.
    ~self_deleting_thread() override { deleted_.set_value(); }

  protected:
    void run() override { release_.wait(); }

  private:
    std::shared_future<void> release_;
    // Only a reference is kept, so the promise must outlive the thread object; the test holds it
    // as a local and waits for it.
    std::promise<void>& deleted_;
};

}  // namespace

TEST(QzrtIThread, StartTwiceThrowsAndRestartsAfterStop) {
    waiting_thread t;
    t.start();
    try {
        t.start();
        ADD_FAILURE() << "second start accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "IThread.start():alread running");
    }
    t.stop();
    EXPECT_TRUE(t.stopping());
    t.start();
    t.stop();
    // Two runs show that the second start() cleared the stop request and really entered run()
    // again.
    EXPECT_EQ(t.runs.load(), 2);
    EXPECT_EQ(t.exit_code(), 0);
}

TEST(QzrtIThread, StopOnNeverStartedThreadReturnsAtOnce) {
    waiting_thread t;
    // A thread that has not been started already counts as stopping.
    EXPECT_TRUE(t.stopping());
    t.stop();
    EXPECT_EQ(t.runs.load(), 0);
}

TEST(QzrtIThread, AutoDeleteThreadIsNotWaitedForAndDeletesItself) {
    std::promise<void> release, deleted;
    // It must come from new, because the object deletes itself once run() returns.
    auto* t = new self_deleting_thread(release.get_future().share(), deleted);
    t->start();
    t->stop();  // run() is still blocked: a waiting stop would never return
    // The object may still be used here only because run() is blocked; after the release below,
    // the pointer must not be touched.
    EXPECT_TRUE(t->stopping());
    release.set_value();
    EXPECT_EQ(deleted.get_future().wait_for(30s), std::future_status::ready);
}

TEST(QzrtIThread, ReportsStartAndStopWithThreadId) {
    log_capture log;
    {
        // The inner scope ends the thread before the snapshot is taken, so both reports are in.
        waiting_thread t;
        t.start();
        t.stop();
    }
    std::vector<std::string> status;
    for (const auto& e : log.snapshot())
        if (e.tag == "thread_status") {
            EXPECT_EQ(e.level, 8);
            status.push_back(e.text);
        }
    ASSERT_EQ(status.size(), 2u);
    EXPECT_TRUE(std::regex_match(status[0], std::regex(R"(waiter\(\d+\) start)"))) << status[0];
    EXPECT_TRUE(std::regex_match(status[1], std::regex(R"(waiter\(\d+\) stop)"))) << status[1];
}

TEST(QzrtIThread, RunThatThrowsEndsWithMinusOneAndNoStopReport) {
    log_capture log;
    throwing_thread t;
    t.start();
    t.stop();
    // An exception leaving run() is caught by the base class and turned into exit code -1; it does
    // not end the process.
    EXPECT_EQ(t.exit_code(), -1);
    bool logged = false;
    for (const auto& e : log.snapshot()) {
        EXPECT_FALSE(e.tag == "thread_status" && e.text.find(") stop") != std::string::npos);
        // The dispatcher gets the exception's type as the tag and its what() as the text, at level
        // 2.
        if (e.level == 2 && e.tag == "std::runtime_error" && e.text == "boom") logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST(QzrtIThread, DefaultMaskDropsStatusReports) {
    // No log_capture is used here, since it would open the mask that this test needs in its
    // default state.
    std::atomic<int> seen{0};
    int id = log_dispatcher::instance().add_sink(
        [&](int, std::time_t, const std::string&, const std::string&) { ++seen; });
    {
        waiting_thread t;
        t.start();
        t.stop();
    }
    log_dispatcher::instance().remove_sink(id);
    EXPECT_EQ(seen.load(), 0);
}

TEST(QzrtLogDispatcher, ThrowingSinkIsDroppedAndItsFailureLogged) {
    // Created before the throwing sink, so it is registered first and records "first" ahead of the
    // failure report.
    log_capture log;
    int calls = 0;
    int bad = log_dispatcher::instance().add_sink(
        [&](int, std::time_t, const std::string&, const std::string&) {
            ++calls;
            throw std::logic_error("sink broke");
        });
    log_dispatcher::instance().write(1, "tag", "first");
    log_dispatcher::instance().write(1, "tag", "second");
    log_dispatcher::instance().remove_sink(bad);
    // The sink throws on the first message and is dropped, so the second one does not reach it.
    EXPECT_EQ(calls, 1);
    auto entries = log.snapshot();
    // The three entries are the first message, the failure of the broken sink, and the second
    // message.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].text, "first");
    EXPECT_EQ(entries[1].level, 2);
    EXPECT_EQ(entries[1].tag, "std::logic_error");
    EXPECT_EQ(entries[1].text, "sink broke");
    EXPECT_EQ(entries[2].text, "second");
}

TEST(QzrtMutex, RecursiveAndUnlockWithoutOwnershipFails) {
    qzrt::mutex m;
    {
        qzrt::unique_lock lock(m);
        EXPECT_TRUE(lock.owns_lock());
        try {
            // The lock object refuses a second lock() even though the mutex beneath it is
            // recursive: it tracks one hold of its own.
            lock.lock();
            ADD_FAILURE() << "relock accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unique_lock.lock():alread locked");
        }
        m.lock();  // the same thread may still take the mutex itself
        m.unlock();
        bool other_got_it = true;
        // The attempt must come from another thread, as the owner could take the recursive mutex
        // again. After the extra lock and unlock above, one hold is still left.
        std::thread([&] { other_got_it = m.try_lock(); }).join();
        EXPECT_FALSE(other_got_it);
    }
    try {
        m.unlock();
        ADD_FAILURE() << "unlock of a free mutex accepted";
    } catch (const bad_call& e) {
        EXPECT_STREQ(e.operation(), "mutex.try_lock.unlock");
    }
}

TEST(QzrtCondition, RemembersOneSignalSentBeforeTheWait) {
    qzrt::mutex m;
    condition c;
    c.notify();
    c.notify();  // a second pending signal does not add up
    {
        qzrt::unique_lock lock(m);
        c.wait(lock);  // returns at once
    }
    std::atomic<bool> entered{false}, released{false};
    std::thread waiter([&] {
        qzrt::unique_lock lock(m);
        entered = true;
        c.wait(lock);
        released = true;
    });
    // The waiter holds the mutex from before `entered` until its wait lets it go: once this
    // thread has had the mutex, the waiter is inside the wait.
    while (!entered) std::this_thread::yield();
    { qzrt::unique_lock lock(m); }
    // Joining a thread has no time limit, so a future that polls `released` lets the test check
    // both that the waiter stays blocked and that it wakes.
    auto pending = std::async(std::launch::async, [&] {
        while (!released) std::this_thread::yield();
    });
    // Had the two early notifications been counted, the second would have let this wait through.
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    c.notify();
    EXPECT_EQ(pending.wait_for(30s), std::future_status::ready);
    waiter.join();
}

TEST(QzrtCondition, WaiterReleasesRecursiveMutexAndHoldsItAgainOnReturn) {
    qzrt::mutex m;
    condition c;
    int items = 0, waits = 0;
    std::atomic<bool> entered{false};
    bool waiter_held_mutex = false;
    std::thread consumer([&] {
        // Holds the mutex from before `entered` until the wait lets it go.
        qzrt::unique_lock lock(m);
        entered = true;
        // The condition is checked again after each wake-up, since a wait can return without an
        // item being there. The first check is bound to find 0, because the producer needs the
        // mutex to add one.
        while (items == 0) {
            c.wait(lock);
            ++waits;
        }
        --items;
        // Another thread cannot take the mutex while we are back inside.
        std::thread([&] { waiter_held_mutex = !m.try_lock(); }).join();
    });
    while (!entered) std::this_thread::yield();
    {
        qzrt::unique_lock lock(m);  // only possible because the waiter let go
        ++items;
        // Notified with the mutex still held; the consumer can return from its wait only after
        // this scope lets the mutex go.
        c.notify();
    }
    consumer.join();
    EXPECT_EQ(items, 0);
    EXPECT_GE(waits, 1);
    EXPECT_TRUE(waiter_held_mutex);
}
