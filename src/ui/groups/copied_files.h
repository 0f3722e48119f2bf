// Clipboard and drag data of group files copied from the shared-files page: the private
// format for the page itself, and the file list other programs read, made by downloading
// the files only when a receiver asks for it.
#pragma once

#include <QList>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <vector>

#include "group/records.h"

namespace ui {

class GroupFilesPage;

class CopiedFiles : public QMimeData {
  public:
    CopiedFiles(GroupFilesPage* page, std::vector<group::GroupFile> files);
    // The receiver is done with the data: the temporary copies go.
    ~CopiedFiles() override;
    QStringList formats() const override;
    bool hasFormat(const QString& f) const override;

  protected:
    QVariant retrieveData(const QString& f, QMetaType type) const override;

  private:
    QPointer<GroupFilesPage> page_;
    std::vector<group::GroupFile> files_;
    mutable bool made_ = false;
    mutable QList<QUrl> urls_;
};

}  // namespace ui
