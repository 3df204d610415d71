#pragma once
// A layout that places its items left to right and wraps to a new line when the next item
// would pass the right edge; its height follows its width.

#include <QLayout>
#include <QList>

namespace sortwell::ui {

class FlowLayout : public QLayout {
    Q_OBJECT

public:
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int hspacing = 8, int vspacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

    int horizontal_spacing() const { return hspacing_; }
    int vertical_spacing() const { return vspacing_; }

private:
    // Lays the items out on rect and returns the height used; moves them only when place is set.
    int run(const QRect& rect, bool place) const;

    QList<QLayoutItem*> items_;
    int hspacing_;
    int vspacing_;
};

}  // namespace sortwell::ui
