// A dialog asking for one line of text, which it gives back only when check lets it through.
#pragma once

#include <QDialog>
#include <functional>

class QDialogButtonBox;
class QLineEdit;

namespace qzkit {

class LineDialog : public QDialog {
  public:
    // check: why a text cannot be confirmed, or empty when it can.
    LineDialog(const char* utf8_caption, const char* utf8_label, const QString& text,
               std::function<QString(const QString&)> check, QWidget* parent = nullptr);
    QString text() const;
    void accept() override;

  private:
    std::function<QString(const QString&)> check_;
    QLineEdit* edit_;
};

// Adds 确定 and 取消 (object names "ok" and "cancel") wired to accept and reject.
QDialogButtonBox* ok_cancel(QDialog* dialog);

}  // namespace qzkit
