/*
 * Arranges items in rows from left to right. Measuring and placing share run(): heightForWidth()
 * calls it without moving anything, setGeometry() calls it to move the items, so the reported
 * height follows the same wrapping as the result.
 */
#include "ui/widgets/flow_layout.h"

#include <QWidget>

namespace sortwell::ui {

FlowLayout::FlowLayout(QWidget* parent, int margin, int hspacing, int vspacing)
    : QLayout(parent), hspacing_(hspacing), vspacing_(vspacing)
{
    setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    items_.append(item);
}

int FlowLayout::count() const
{
    return static_cast<int>(items_.size());
}

// An index out of range gives null rather than an error. Qt walks layouts until it meets null, and
// the destructor's loop ends the same way through takeAt().
QLayoutItem* FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

int FlowLayout::heightForWidth(int width) const
{
    return run(QRect(0, 0, width, 0), false);
}

void FlowLayout::setGeometry(const QRect& rect)
{
    // The base class stores the rectangle that geometry() returns.
    QLayout::setGeometry(rect);
    run(rect, true);
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

// Wide and high enough for the largest single item plus margins. Room for further rows comes from
// heightForWidth().
QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// With width 100, no margins, spacing 8 and items 40, 40 and 30 wide and 20 high, the second ends
// at 88. The third would end at 126, so it wraps to y 28 and the height is 48.
int FlowLayout::run(const QRect& rect, bool place) const
{
    const QMargins m = contentsMargins();
    int x = rect.x() + m.left();
    int y = rect.y() + m.top();
    int line_height = 0;
    const int right_limit = rect.x() + rect.width() - m.right();

    for (QLayoutItem* item : items_) {
        const QSize hint = item->sizeHint();
        int next_x = x + hint.width();
        // The first item of a line never wraps, so an over-wide item gets a line of its own.
        if (line_height > 0 && next_x > right_limit) {
            x = rect.x() + m.left();
            y = y + line_height + vspacing_;
            next_x = x + hint.width();
            line_height = 0;
        }
        if (place) item->setGeometry(QRect(QPoint(x, y), hint));
        x = next_x + hspacing_;
        line_height = std::max(line_height, hint.height());
    }
    // y includes the rectangle's own offset, which is taken off to leave a height. Without items
    // only the margins remain.
    return y + line_height - rect.y() + m.bottom();
}

}  // namespace sortwell::ui
