// The applications page: its scrolling rules, its buttons, and the demo's applications run
// from it against a real work server.
#include <QDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "peers.h"
#include "shell/modules/module_host.h"
#include "transfer/services.h"
#include "ui/modules/applications_page.h"
#include "ui_env.h"
#include "wsclient/connection.h"

using namespace uitest;
using platform::gbk;

namespace {

// Checks the scrolling arithmetic alone first, then the same numbers through a real page.
// ApplicationsScroll turns content and page heights into steps, a range and a position; the page
// stacks its buttons and shifts them by that position. The last test installs the services, logs
// in, loads the application list into the module host and runs what the page shows.
TEST(ApplicationsScroll, StepsAndThePositionFollowTheContent) {
    struct Case {
        int content, page, line, page_step, range;
    } cases[] = {
        {680, 200, 24, 48, 480},  // (content - page) / 20 and / 10
        {300, 200, 5, 10, 100},   // never below 5
        {136, 200, 5, 5, 0},      // the content fits
    };
    for (const auto& c : cases) {
        ui::ApplicationsScroll s;
        s.set_heights(c.content, c.page);
        EXPECT_EQ(s.line_step(), c.line) << c.content;
        EXPECT_EQ(s.page_step(), c.page_step) << c.content;
        EXPECT_EQ(s.range(), c.range) << c.content;
        // A target past the end stops at the range, so the last row can't be scrolled beyond the
        // bottom; where the content fits, that means 0.
        s.move_to(10000);
        EXPECT_EQ(s.position(), c.range) << c.content;
    }

    ui::ApplicationsScroll s;
    s.set_heights(680, 200);
    s.move_to(240);  // half way
    // The range shrinks from 480 to 680 - 400 = 280, and half of that is 140.
    s.set_heights(680, 400);
    EXPECT_EQ(s.position(), 140) << "a resize keeps the share of the range";
    // The range is 0 here, yet the half way share has to be remembered apart from the position, or
    // the next resize could not bring back 240.
    s.set_heights(680, 700);
    EXPECT_EQ(s.position(), 0) << "content that fits is not scrolled";
    s.set_heights(680, 200);
    EXPECT_EQ(s.position(), 240) << "and the share comes back when it no longer fits";
    s.move_by(-1000);
    EXPECT_EQ(s.position(), 0);
}

class ApplicationsPageTest : public UiEnv {};

// Ids count from 1 while names and buttons count from 0, so a mixed-up index and id shows in the
// tests.
std::vector<shell::AppEntry> apps(int n) {
    std::vector<shell::AppEntry> out;
    for (int i = 0; i < n; ++i)
        out.push_back({std::to_string(i + 1), gbk("应用") + std::to_string(i), "1", "0", "0", "0"});
    return out;
}

TEST_F(ApplicationsPageTest, OneButtonPerApplicationStackedAndScrolled) {
    std::vector<std::string> opened;
    // Ten buttons of 68 make a content of 680, which gives this page the 480, 24 and 48 of the
    // first scrolling case.
    ui::ApplicationsPage page(apps(10), [&](const shell::AppEntry& e) { opened.push_back(e.id); });
    page.resize(240, 200);
    page.show();

    for (int i = 0; i < 10; ++i) {
        auto* b = control<QPushButton>(&page, 5000 + i);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text(), QString::fromUtf8("应用") + QString::number(i));
        EXPECT_EQ(b->toolTip(), b->text());
        EXPECT_EQ(b->geometry().top(), 68 * i);
        EXPECT_EQ(b->height(), 68);
        EXPECT_EQ(b->width(), 240 - page.scroll_bar()->width());
    }
    // Button 5003 is the entry at index 3, whose id is "4".
    QTest::mouseClick(control<QPushButton>(&page, 5003), Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<std::string>{"4"});

    QScrollBar* bar = page.scroll_bar();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->maximum(), 480);
    EXPECT_EQ(bar->singleStep(), 24);
    EXPECT_EQ(bar->pageStep(), 48);
    bar->setValue(240);
    // Scrolling moves the buttons themselves: the top of button i is 68 * i minus the bar's value.
    EXPECT_EQ(control<QPushButton>(&page, 5000)->geometry().top(), -240);
    page.resize(240, 400);
    EXPECT_EQ(bar->value(), 140);
    EXPECT_EQ(control<QPushButton>(&page, 5005)->geometry().top(), 5 * 68 - 140);
    // 800 holds all 680, so the bar disappears, the buttons return to the top and they take over
    // the width the bar had used.
    page.resize(240, 800);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(control<QPushButton>(&page, 5000)->geometry().top(), 0);
    EXPECT_EQ(control<QPushButton>(&page, 5000)->width(), 240);
}

TEST_F(ApplicationsPageTest, EnterAndEscapeStayInThePage) {
    // A QDialog closes on Escape and clicks a default button on Enter, so the page has to keep
    // these keys from reaching it.
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    int opened = 0;
    auto* page = new ui::ApplicationsPage(apps(2), [&](const shell::AppEntry&) { ++opened; });
    layout->addWidget(page);
    dialog.resize(240, 300);
    dialog.show();
    auto* b = control<QPushButton>(page, 5000);
    b->setFocus();
    for (auto key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(b, key);
    // The page is tried as the direct receiver too, not only as the parent a key passes on its way
    // up from a button.
    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible()) << "Escape did not close the dialog around the page";
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_EQ(opened, 0) << "Enter clicked nothing";
}

TEST_F(ApplicationsPageTest, TheDemoApplicationsShowTheirIconsAndRun) {
    auto peer = qztest::Peer::start();
    // Both sets of services go in before the host is made, since the host is handed qz_get_service
    // to look them up with.
    transfer::install_services();
    shell::install_module_services();
    auto& session = open_session_as(*peer, "zhangsan");
    shell::replace_module_host(std::make_unique<shell::ModuleHost>(session, qz_get_service));
    auto* host = shell::module_host();
    ASSERT_TRUE(host->load_app_list());
    ASSERT_GE(host->apps().size(), 2u);

    QWidget window;
    window.setWindowTitle(QStringLiteral("应用"));
    auto* layout = new QVBoxLayout(&window);
    // No callback is given, so a click runs the application itself instead of reporting its entry
    // as in the first page test.
    auto* page = new ui::ApplicationsPage(host->apps(), {}, &window);
    layout->addWidget(page);
    window.resize(260, 420);
    window.show();
    auto* first = control<QPushButton>(page, 5000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text(), QString::fromUtf8("通讯录"));
    EXPECT_EQ(control<QPushButton>(page, 5001)->text(), QString::fromUtf8("文件报表"));
    EXPECT_FALSE(first->icon().isNull()) << "icon from the resource module";
    EXPECT_FALSE(control<QPushButton>(page, 5001)->icon().isNull());
    save_screenshot(&window, "applications_page.png");

    // Each opens a window of its own.
    for (int i = 0; i < 2; ++i) {
        QTest::mouseClick(control<QPushButton>(page, 5000 + i), Qt::LeftButton);
        EXPECT_EQ(value("appid"), host->apps()[static_cast<size_t>(i)].id);
    }
    QStringList titles;
    for (auto* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w != &window) titles << w->windowTitle();
    // Qt promises no order for the top level widgets, so the titles are sorted before the
    // comparison.
    titles.sort();
    EXPECT_EQ(titles, (QStringList{QString::fromUtf8("文件报表"), QString::fromUtf8("通讯录")}));
    EXPECT_TRUE(prompts.boxes().empty());
    // The host was built on the session, so it ends here, while the session, the server and the
    // page are still there.
    shell::end_module_host();
}

}  // namespace
