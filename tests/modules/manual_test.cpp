// The user manual: the page the module carries, opened by the host, and its copy for a browser.
#include <QTemporaryDir>
#include <QTextBrowser>

#include "manual.h"
#include "module_env.h"

using namespace modtest;

namespace {

class ManualHosted : public HostedModuleTest {};

TEST_F(ManualHosted, TheManualDescribesTheBuiltWindowsAndOpensFromTheHost) {
    // Every window of the built-in modules is in the manual under the name it shows.
    for (const char* name : {"选择用户", "个人资料", "会话记录", "截图", "文件管理", "修改群资料",
                             "系统设置", "不再提示"})
        EXPECT_TRUE(manual::page().contains(QString::fromUtf8(name))) << name;

    EXPECT_EQ(host().run(manual::code, 0, 0), 0);
    EXPECT_TRUE(downloaded("qzmanual.so"));
    QWidget* w = nullptr;
    for (auto* t : QApplication::topLevelWidgets())
        if (t->objectName() == QStringLiteral("manual") && t->isVisible()) w = t;
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(
        child<QTextBrowser>(w, "page")->toPlainText().startsWith(QString::fromUtf8("使用说明")));
    uitest::save_screenshot(w, "module_manual.png");
}

TEST(ManualCopy, EachCopyIsAPrivateFileOfItsOwnThatGoesWithIt) {
    QTemporaryDir folder;
    // What another user may have left in a shared folder is never written through.
    const QString planted = folder.filePath(QStringLiteral("manual.html"));
    ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("victim")), planted));
    auto copy = manual::write_copy(folder.path());
    auto second = manual::write_copy(folder.path());
    ASSERT_TRUE(copy && second);
    EXPECT_NE(copy->fileName(), second->fileName());
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("victim"))));
    EXPECT_EQ(QFileInfo(copy->fileName()).permissions() &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions{});
    QFile f(copy->fileName());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), manual::page());
    const QString path = copy->fileName();
    copy.reset();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(manual::write_copy(folder.filePath(QStringLiteral("none/such"))), nullptr);
}

}  // namespace
