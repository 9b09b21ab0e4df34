#pragma once

#include <QImage>
#include <QWidget>

namespace kestrelon::gui {

// Where an image of `image` size goes in an area of `area` size: as large as fits, its
// proportions kept, from the top left corner. Empty for an empty image or area.
QRect FitProportional(const QSize &image, const QSize &area);

// The signature preview: the captured signature stretched over the activity list's place,
// keeping its proportions.
class TSignatureView : public QWidget {
    Q_OBJECT
public:
    explicit TSignatureView(QWidget *parent = nullptr);

    void SetImage(const QImage &image);
    const QImage &Image() const { return image_; }
    // Where the picture is drawn at the current size.
    QRect PictureRect() const { return FitProportional(image_.size(), size()); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage image_;
};

}  // namespace kestrelon::gui
