// A picture received in a conversation, at its full size, with "另存为..." to keep it as PNG.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>

namespace ui {

class PictureViewer : public QWidget {
  public:
    enum Control { save_button = 1 };
    // Asks where to save (a path, empty when the person cancelled).
    using Chooser = std::function<QString(QWidget* over)>;

    // A top-level window over parent, deleted when closed; its object name is "picture_viewer".
    PictureViewer(QImage image, Chooser choose, QWidget* parent);
    const QImage& image() const { return image_; }
    // Asks for a path and writes the picture there as PNG; a failure is told.
    void save();

  private:
    QImage image_;
    Chooser choose_;
};

}  // namespace ui
