/*
 * Offers copied group files as clipboard or drag data, with a private block filled at once and a
 * file list filled on demand. retrieveData asks the page for the list once and keeps the URLs, and
 * the destructor gives them back to the page for removal.
 */
#include "ui/groups/copied_files.h"

#include "ui/groups/group_files_page.h"

namespace ui {
namespace {

// The copied files as the private format carries them: their count, then per file its ids,
// size, name and folder flag. Readers only test that the format is there.
QByteArray private_block(const std::vector<group::GroupFile>& files) {
    QByteArray b;
    // Four raw bytes in the machine's own byte order. A text is its length, then its bytes without
    // a terminator: "a.txt" takes 4 + 5 = 9.
    auto put_int = [&](int32_t v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
    auto put_text = [&](const std::string& t) {
        put_int(static_cast<int32_t>(t.size()));
        b.append(t.data(), static_cast<qsizetype>(t.size()));
    };
    put_int(static_cast<int32_t>(files.size()));
    for (auto& f : files) {
        put_int(f.groupfile_id);
        put_int(f.file_sid);
        put_int(f.file_id);
        put_text(f.file_size);
        put_text(f.file_name);
        put_int(f.file_type);
    }
    return b;
}

}  // namespace

CopiedFiles::CopiedFiles(GroupFilesPage* page, std::vector<group::GroupFile> files)
    : page_(page), files_(std::move(files)) {
    setData(QStringLiteral("Preferred DropEffect"), QByteArray("\x02\x00\x00\x00", 4));
    setData(QString::fromLatin1(GroupFilesPage::private_format), private_block(files_));
}

CopiedFiles::~CopiedFiles() {
    // page_ is null once the page is gone; its destructor removes the remaining copies itself.
    if (page_ && !urls_.isEmpty()) page_->remove_copies(urls_);
}

QStringList CopiedFiles::formats() const {
    return QMimeData::formats() << QStringLiteral("text/uri-list");
}

bool CopiedFiles::hasFormat(const QString& f) const {
    return f == QStringLiteral("text/uri-list") || QMimeData::hasFormat(f);
}

QVariant CopiedFiles::retrieveData(const QString& f, QMetaType type) const {
    if (f != QStringLiteral("text/uri-list")) return QMimeData::retrieveData(f, type);
    if (!made_) {
        // Set before the call, because drop_list runs an event loop: a request arriving meanwhile
        // gets the still empty list and starts no second download.
        made_ = true;
        if (page_) urls_ = page_->drop_list(files_);
    }
    QVariantList list;
    for (const QUrl& u : urls_) list << u;
    if (type.id() == QMetaType::QByteArray) {
        QByteArray b;
        for (const QUrl& u : urls_) b += u.toEncoded() + "\r\n";
        return b;
    }
    return list;
}

}  // namespace ui
