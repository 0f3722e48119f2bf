// The user manual (69): the client's manual page in a viewer window, or in the desktop's
// browser from a copy in the program folder.
#pragma once

#include <QString>
#include <QWidget>

namespace manual {

constexpr int32_t code = 69;

// The manual page as the module carries it (UTF-8 HTML).
QString page();
// Writes the page to folder/manual.html (replacing an older copy) and returns its path;
// empty when it cannot be written.
QString write_copy(const QString& folder);

class ManualWindow : public QWidget {
  public:
    explicit ManualWindow(QWidget* parent = nullptr);
};

// work(a, b): opens (or raises) the window; always 0.
int32_t run(intptr_t a, intptr_t b);
void close_window();

}  // namespace manual
