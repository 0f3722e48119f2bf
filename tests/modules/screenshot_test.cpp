// The screenshot tool: the chosen rectangle, the bitmap block the caller frees, and the
// module choosing a part of the screen or cancelled with Esc.
#include <QLabel>
#include <QTest>
#include <cstdlib>

#include "module_env.h"
#include "screen_grab.h"

using namespace modtest;

namespace {

TEST(Screenshot, TheChoiceStaysOnTheScreenAndTheBitmapIsBgraTopDown) {
    const QRect screen(0, 0, 800, 600);
    // The drag runs from bottom right to top left, and the corners still come back in order.
    EXPECT_EQ(screenshot::selection({110, 60}, {10, 10}, screen),
              QRect(QPoint(10, 10), QPoint(110, 60)));
    // The end point lies outside the screen and is pulled back to (799, 599), the last pixel of an
    // 800 by 600 screen.
    EXPECT_EQ(screenshot::selection({700, 500}, {900, 900}, screen),
              QRect(QPoint(700, 500), QPoint(799, 599)));
    EXPECT_TRUE(screenshot::selection({5, 5}, {5, 5}, screen).isEmpty()) << "a click is no choice";

    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(QColor(10, 20, 30));
    image.setPixelColor(2, 1, QColor(200, 100, 50));
    qz_bitmap* b = screenshot::to_bitmap(image);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->width, 3);
    EXPECT_EQ(b->height, 2);
    EXPECT_EQ(b->bytes_per_line, 12);
    EXPECT_EQ(b->pixels, reinterpret_cast<const uint8_t*>(b + 1)) << "one block";
    // Skips the first row of 12 bytes and two pixels of 4 bytes, reaching pixel (2, 1). Its red
    // 200, green 100 and blue 50 are stored as 50, 100, 200, then alpha 255.
    const uint8_t* last = b->pixels + 12 + 8;
    EXPECT_EQ(std::vector<int>(last, last + 4), (std::vector<int>{50, 100, 200, 255}));
    EXPECT_EQ(std::vector<int>(b->pixels, b->pixels + 4), (std::vector<int>{30, 20, 10, 255}));
    // Header and pixels share one block, so this single free releases both.
    std::free(b);
    EXPECT_EQ(screenshot::to_bitmap(QImage()), nullptr);
}

class ScreenshotHosted : public HostedModuleTest {};

TEST_F(ScreenshotHosted, APartOfTheScreenIsReturnedAndEscapeLeavesTheHandleEmpty) {
    QLabel behind(QString::fromUtf8("2024年预算执行情况：已完成 86%"));
    behind.setStyleSheet(QStringLiteral("font-size: 20px; background: white; padding: 20px"));
    behind.move(40, 40);
    behind.show();
    // Runs the event loop for a moment so the label is painted before the screen is grabbed.
    QTest::qWait(50);

    qz_bitmap* handle = nullptr;
    when_window([](QWidget* w) {
        uitest::save_screenshot(w, "module_screenshot.png");
        // Both end pixels belong to the choice, so this drag gives 110 - 10 + 1 = 101 columns and
        // 60 - 10 + 1 = 51 rows.
        QTest::mousePress(w, Qt::LeftButton, {}, QPoint(110, 60));
        QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(10, 10));
    });
    EXPECT_EQ(host().run(screenshot::code, 0, reinterpret_cast<intptr_t>(&handle)), 1);
    EXPECT_TRUE(downloaded("qzscreenshot.so"));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->width, 101);
    EXPECT_EQ(handle->height, 51);
    std::free(handle);

    // The freed pointer is cleared so that a null afterwards shows Esc handed nothing over.
    handle = nullptr;
    when_window([](QWidget* w) {
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(30, 30));  // a click chooses nothing
        EXPECT_TRUE(w->isVisible());
        QTest::keyClick(w, Qt::Key_Escape);
    });
    EXPECT_EQ(host().run(screenshot::code, 0, reinterpret_cast<intptr_t>(&handle)), 0);
    EXPECT_EQ(handle, nullptr);
    // Without an address for the handle the module returns -1, distinct from the 0 of a cancel.
    EXPECT_EQ(host().run(screenshot::code, 0, 0), -1);
}

}  // namespace
