// The shared-files page's clipboard and drags: copying the selected files out, pasting and
// dropping local files in, and the temporary copies a receiver's drop list is made of.
#include "ui/groups/group_files_page.h"

#include <stdlib.h>

#include <algorithm>

#include <QCoreApplication>
#include <QMimeData>
#include <QUrl>

#include "ui/groups/copied_files.h"

namespace ui {

QMimeData* GroupFilesPage::copy_selected() const {
    return new CopiedFiles(const_cast<GroupFilesPage*>(this), selected());
}

bool GroupFilesPage::paste(const QMimeData* data) {
    if (group_.role == shell::role_member || !data || !data->hasUrls()) return false;
    if (data->hasFormat(QString::fromLatin1(private_format))) return false;
    bool any = false;
    QPointer<GroupFilesPage> alive(this);
    // A refusal is shown: the page may go meanwhile.
    for (const QUrl& u : data->urls())
        if (u.isLocalFile() && still_here(alive))
            any = upload(u.toLocalFile().toStdString()) || any;
    return any;
}

QList<QUrl> GroupFilesPage::drop_list(const std::vector<group::GroupFile>& files) {
    if (in_drop_list_ || files.empty() || going()) return {};
    in_drop_list_ = true;
    QPointer<GroupFilesPage> alive(this);
    auto batch = std::make_shared<std::atomic<int>>(0);
    std::vector<std::filesystem::path> paths;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    for (auto& f : files) {
        auto local = shell::group_local_name(f.file_name);
        if (!local) continue;
        std::string name = (tmp / "wdfXXXXXX").string();
        if (!::mkdtemp(name.data())) continue;  // made with mode 0700
        std::filesystem::path target = std::filesystem::path(name) / *local;
        copies_.push_back(name);
        start_download(f, name, target, batch);
        paths.push_back(target);
    }
    // The documented wait of a drop list; a page that goes stops its downloads and the wait.
    while (alive && !going() && batch->load() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!alive) return {};
    in_drop_list_ = false;
    if (going()) return {};
    QList<QUrl> urls;
    for (auto& p : paths) {
        std::error_code ec;
        if (std::filesystem::exists(p, ec))
            urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
        else
            remove_copies({QUrl::fromLocalFile(QString::fromStdString(p.string()))});
    }
    return urls;
}

void GroupFilesPage::remove_copies(const QList<QUrl>& urls) {
    for (const QUrl& u : urls) {
        const std::filesystem::path folder =
            std::filesystem::path(u.toLocalFile().toStdString()).parent_path();
        auto it = std::find(copies_.begin(), copies_.end(), folder);
        if (it == copies_.end()) continue;
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        copies_.erase(it);
    }
}

}  // namespace ui
