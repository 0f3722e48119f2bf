/*
 * Checks the recording versions of the prompts and the message target, which let tests run without
 * windows. Answers are queued ahead and calls are kept for inspection, while install_prompts makes
 * one object the current one for code that asks prompts().
 */
#include <gtest/gtest.h>

#include "platform/messages.h"
#include "platform/prompts.h"

using namespace platform;

TEST(RecordingPrompts, AnswersFromScriptThenDefault) {
    RecordingPrompts p;
    p.answer_next(Answer::cancel);
    MessageBox box{"t", "c", Icon::question, Buttons::ok_cancel, Answer::ok};
    EXPECT_EQ(p.message_box(box), Answer::cancel);
    EXPECT_EQ(p.message_box(box), Answer::ok);
    ASSERT_EQ(p.boxes().size(), 2u);
    EXPECT_EQ(p.boxes()[0].caption, "c");
}

TEST(RecordingPrompts, ProgressWindowsAreIndependentAndCancellable) {
    RecordingPrompts p;
    EXPECT_EQ(p.progress(ProgressWindow::standard, 1, 1, "x"), 0);  // no window yet
    // The first number is the step: 0 opens the window, 1 advances it and returns 0 once
    // cancelled, 2 closes it.
    EXPECT_EQ(p.progress(ProgressWindow::standard, 0, 10, "go"), 1);
    EXPECT_FALSE(p.progress_open(ProgressWindow::startup));
    EXPECT_EQ(p.progress(ProgressWindow::standard, 1, 1, "x"), 1);
    p.cancel_progress(ProgressWindow::standard);
    EXPECT_EQ(p.progress(ProgressWindow::standard, 1, 1, "x"), 0);
    p.progress(ProgressWindow::standard, 2, 0, "");
    EXPECT_FALSE(p.progress_open(ProgressWindow::standard));
}

TEST(Prompts, InstalledImplementationIsUsedAndBusyCursorNests) {
    RecordingPrompts p;
    install_prompts(&p);
    {
        BusyCursor a;
        BusyCursor b;
        EXPECT_EQ(p.busy_depth(), 2);
    }
    EXPECT_EQ(p.busy_depth(), 0);
    // p lives on the stack, so it is uninstalled before it goes out of scope.
    install_prompts(nullptr);
    EXPECT_NE(&prompts(), static_cast<Prompts*>(&p));
}

TEST(RecordingTarget, PayloadOwnershipMovesWithTheMessage) {
    RecordingTarget t;
    t.post(msg_chat_message, make_payload(std::string("hi")), 7);
    // take empties the target and hands the payloads over with the messages, hence the second take
    // finds nothing.
    auto got = t.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, 2026);
    EXPECT_EQ(got[0].lparam, 7);
    auto* s = dynamic_cast<PayloadOf<std::string>*>(got[0].payload.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->value, "hi");
    EXPECT_TRUE(t.take().empty());
}
