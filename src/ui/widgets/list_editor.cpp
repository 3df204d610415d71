/*
 * Keeps the list in items_ and a second copy in a string model, which one view draws as pills. An
 * addition or removal changes items_ first, then report() hands the owner a copy, and only if that
 * returns true do the model and the height follow. This order lets the owner replace the items or
 * destroy the editor from inside its callback. Painting, hover and click tests share the same
 * rectangle functions, so the "×" reacts where it is drawn. Removals asked for in the view are
 * queued and checked again before they run.
 */
#include "ui/widgets/list_editor.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStringListModel>
#include <QStyledItemDelegate>

#include "ui/theme.h"
#include "ui/widgets/info_dot.h"
#include "ui/widgets/labels.h"

namespace sortwell::ui {

namespace {

// The pill's measures: inner margins 10, 5, 8, 5; 6 between the text and the 18 × 18 "×".
constexpr int PILL_LEFT = 10;
constexpr int PILL_TOP = 5;
constexpr int PILL_RIGHT = 8;
constexpr int PILL_BOTTOM = 5;
constexpr int PILL_GAP = 6;
constexpr int REMOVE_SIZE = 18;
// The gap below each pill belongs to its row: sizeHint adds it to the height and pill_rect takes
// it off again.
constexpr int ROW_SPACING = 8;

// Used for measuring as well as painting. If the two differed, a pill would no longer be as wide
// as its text needs.
QFont pill_font(const QFont& base)
{
    QFont f = base;
    f.setPixelSize(12);
    f.setWeight(QFont::Medium);
    return f;
}

QFont remove_font(const QFont& base)
{
    QFont f = base;
    f.setPixelSize(14);
    f.setWeight(QFont::Bold);
    return f;
}

// The pill of one row inside the row's rectangle: as wide as its text, left-aligned.
QRect pill_rect(const QRect& row, const QFont& font, const QString& text)
{
    const int text_width = QFontMetrics(pill_font(font)).horizontalAdvance(text);
    // A text 40 px wide gives 10 + 40 + 6 + 18 + 8 = 82. A narrower row caps the pill, and paint
    // then shortens the text with an ellipsis.
    const int width = PILL_LEFT + text_width + PILL_GAP + REMOVE_SIZE + PILL_RIGHT;
    return QRect(row.left(), row.top(), std::min(width, row.width()), row.height() - ROW_SPACING);
}

QRect remove_rect_in(const QRect& pill)
{
    // QRect::right() is the last pixel inside, left + width - 1, hence the + 1. For a pill 82 wide
    // at 0 this is 81 - 8 - 18 + 1 = 56, which leaves pixels 74 to 81 as the right margin of 8.
    return QRect(pill.right() - PILL_RIGHT - REMOVE_SIZE + 1, pill.top() + (pill.height() - REMOVE_SIZE) / 2,
                 REMOVE_SIZE, REMOVE_SIZE);
}

class PillDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QFontMetrics fm(pill_font(option.font));
        // The height depends on the font and not on the text, so all rows are equally high;
        // fit_height relies on this. With a font no higher than 18 the pill is 18 + 5 + 5 = 28 and
        // the row 36.
        const int height = std::max(fm.height(), REMOVE_SIZE) + PILL_TOP + PILL_BOTTOM;
        const QString text = index.data().toString();
        return {PILL_LEFT + fm.horizontalAdvance(text) + PILL_GAP + REMOVE_SIZE + PILL_RIGHT, height + ROW_SPACING};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QString text = index.data().toString();
        const QRect pill = pill_rect(option.rect, option.font, text);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // Half a pixel inwards, so that the 1 px outline runs through pixel centres and stays
        // inside the pill.
        path.addRoundedRect(QRectF(pill).adjusted(0.5, 0.5, -0.5, -0.5), theme::pill_radius, theme::pill_radius);
        painter->fillPath(path, theme::color(theme::surface_selected));
        painter->setPen(QPen(theme::color(theme::border), 1));
        painter->drawPath(path);

        const QRect remove = remove_rect_in(pill);
        // In an uncapped pill this is exactly the measured text width: in the 82 px example, 56 -
        // 6 - 0 - 10 = 40.
        const QRect text_rect(pill.left() + PILL_LEFT, pill.top(), remove.left() - PILL_GAP - pill.left() - PILL_LEFT,
                              pill.height());
        painter->setFont(pill_font(option.font));
        painter->setPen(theme::color(theme::ink));
        painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          QFontMetrics(painter->font()).elidedText(text, Qt::ElideRight, text_rect.width()));

        // The style state only tells that the pointer is over the row, so the "×" is tested
        // against the cursor position at paint time. This needs the repaint that the view asks for
        // on each mouse move.
        const bool hovered = (option.state & QStyle::State_MouseOver) &&
                             remove.contains(option.widget ? option.widget->mapFromGlobal(QCursor::pos()) : QPoint());
        painter->setFont(remove_font(option.font));
        painter->setPen(theme::color(hovered ? theme::ink_strong : theme::muted));
        painter->drawText(remove, Qt::AlignCenter, QStringLiteral("×"));

        // The entry Delete would remove, while the list has the keyboard focus.
        if (option.state & QStyle::State_HasFocus) {
            const qreal half = theme::focus_ring_width / 2.0;
            painter->setPen(QPen(theme::color(theme::focus_ring), theme::focus_ring_width));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(pill).adjusted(half, half, -half, -half), theme::pill_radius,
                                     theme::pill_radius);
        }
        painter->restore();
    }
};

}  // namespace

// The pills' view: a click on a pill's "×" removes it; the pointer becomes a hand over it. From
// the keyboard, the arrows choose a pill and Delete (or Backspace) removes it.
class ListEditorView : public QListView {
public:
    explicit ListEditorView(ListEditor* owner) : QListView(owner), owner_(owner)
    {
        // Without tracking, Qt sends move events only while a button is held, and neither the hand
        // cursor nor the hover colour would follow the pointer.
        setMouseTracking(true);
        viewport()->setMouseTracking(true);
    }

protected:
    void mouseMoveEvent(QMouseEvent* event) override
    {
        const QModelIndex index = indexAt(event->position().toPoint());
        const bool over = index.isValid() && owner_->remove_rect(index.row()).contains(event->position().toPoint());
        viewport()->setCursor(over ? Qt::PointingHandCursor : Qt::ArrowCursor);
        // Moving between the text and the "×" of one pill changes the colour of the "×" without
        // leaving the row, so a repaint is requested here.
        viewport()->update();
        QListView::mouseMoveEvent(event);
    }
    // Kept from QListView, which would otherwise handle the press as a choice of row; the removal
    // itself waits for the release.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton) return;
        const QModelIndex index = indexAt(event->position().toPoint());
        if (!index.isValid() || !owner_->remove_rect(index.row()).contains(event->position().toPoint())) return;
        remove_later(index);
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
            // With no current pill the key is still consumed, but nothing is removed.
            if (currentIndex().isValid()) remove_later(currentIndex());
            event->accept();
            return;
        }
        QListView::keyPressEvent(event);
    }

private:
    void remove_later(const QModelIndex& index)
    {
        // After the event is delivered: the owner may delete the editor, and this view with it.
        const QString text = index.data().toString();
        // Row and text are copied because a model index must not be kept across changes to the
        // model. With owner_ as the context object, Qt drops the queued call if the editor is
        // destroyed first.
        QMetaObject::invokeMethod(
            owner_, [owner = owner_, row = index.row(), text] { owner->remove_clicked(row, text); }, Qt::QueuedConnection);
    }

    ListEditor* owner_;
};

ListEditor::ListEditor(const QString& title, const QStringList& items, OnChange on_change,
                       const QString& placeholder, bool prevent_dupes, const QString& info_text,
                       QWidget* parent)
    : QWidget(parent), items_(items), on_change_(std::move(on_change)), prevent_dupes_(prevent_dupes)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    auto* title_row = new QHBoxLayout();
    title_row->setSpacing(8);
    auto* title_label = new QLabel(title, this);
    title_label->setObjectName(QStringLiteral("listEditorTitle"));
    title_label->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; color: %1;").arg(theme::ink));
    title_row->addWidget(title_label);
    if (!info_text.isEmpty()) {
        auto* info = new InfoDot(info_text, this);
        info->set_topic(title);
        title_row->addWidget(info);
    }
    title_row->addStretch();
    stack->addLayout(title_row);

    // The model holds its own list from here on, so every later change to items_ has to be carried
    // over to it.
    model_ = new QStringListModel(items_, this);
    view_ = new ListEditorView(this);
    view_->setObjectName(QStringLiteral("listEditorPills"));
    view_->setModel(model_);
    // The view does not take ownership of a delegate; the parent given here is what deletes it.
    view_->setItemDelegate(new PillDelegate(view_));
    // Without a frame, the view's coordinates match those of its viewport, as the delegate's hover
    // test expects.
    view_->setFrameShape(QFrame::NoFrame);
    view_->setSelectionMode(QAbstractItemView::NoSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab reaches the pills; a click on a "×" leaves the focus where it was.
    view_->setFocusPolicy(Qt::TabFocus);
    view_->setAccessibleName(title);
    view_->setAccessibleDescription(QStringLiteral("Delete removes the chosen entry."));
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setStyleSheet(QStringLiteral("QListView#listEditorPills { background: transparent; border: none; }"));
    view_->viewport()->setAutoFillBackground(false);
    view_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    stack->addWidget(view_);
    none_ = new SubtleLabel(QStringLiteral("None"), this);
    stack->addWidget(none_);

    auto* add_row = new QHBoxLayout();
    add_row->setSpacing(8);
    input_ = new QLineEdit(this);
    input_->setPlaceholderText(placeholder);
    input_->setAccessibleName(title);
    if (!info_text.isEmpty()) input_->setAccessibleDescription(info_text);
    add_row->addWidget(input_);
    auto* add = new QPushButton(QStringLiteral("Add"), this);
    add->setAccessibleDescription(QStringLiteral("Add to ") + title);
    add->setFixedWidth(90);
    add_row->addWidget(add);
    stack->addLayout(add_row);

    connect(input_, &QLineEdit::returnPressed, this, &ListEditor::add_from_input);
    connect(add, &QPushButton::clicked, this, &ListEditor::add_from_input);
    // Comes after the view, its delegate and the "None" label exist, since it measures the first
    // and switches between them.
    fit_height();
}

QStringList ListEditor::shown_items() const
{
    return model_->stringList();
}

// Repeats the delegate's calculation from the row's rectangle and the view's font. A row the model
// does not have gives an empty rectangle, which contains no point, so a click test against it
// fails.
QRect ListEditor::remove_rect(int row) const
{
    const QModelIndex index = model_->index(row);
    if (!index.isValid()) return {};
    return remove_rect_in(pill_rect(view_->visualRect(index), view_->font(), index.data().toString()));
}

void ListEditor::fit_height()
{
    const int rows = model_->rowCount();
    none_->setVisible(rows == 0);
    view_->setVisible(rows > 0);
    // The first row stands for all of them: three rows of 36 px make the view 108 px high. An
    // empty list has no row to measure and gets height 0.
    const int row_height = rows ? view_->sizeHintForRow(0) : 0;
    // Every pill is shown; the page around the editor scrolls, not the list.
    view_->setFixedHeight(rows * row_height);
}

void ListEditor::set_items(const QStringList& items)
{
    // Tells a report() in progress that the list was replaced, so the interrupted addition or
    // removal leaves the new pills alone.
    ++generation_;
    items_ = items;
    model_->setStringList(items_);
    fit_height();
}

void ListEditor::add_from_input()
{
    const QString value = input_->text().trimmed();
    if (value.isEmpty()) return;
    // Compared exactly, so "Work" and "work" can both be listed. A duplicate clears the input but
    // is not reported to the owner.
    if (prevent_dupes_ && items_.contains(value, Qt::CaseSensitive)) {
        input_->clear();
        return;
    }
    items_.append(value);
    // Cleared before the report, because afterwards the input may no longer exist.
    input_->clear();
    // On false the editor itself may be gone, so no member may be touched after this point.
    if (!report()) return;
    // One row more: the others are not touched.
    const int row = model_->rowCount();
    model_->insertRows(row, 1);
    model_->setData(model_->index(row), value);
    fit_height();
}

// Runs from the event queue, when the list may have changed since the click. If row 1 of a, b, c
// is clicked twice, the second call finds c instead of b and does nothing.
void ListEditor::remove_clicked(int row, const QString& text)
{
    // Only when the pill is still where it was clicked.
    if (row < model_->rowCount() && model_->index(row).data().toString() == text) remove_at(row);
}

void ListEditor::remove_at(int row)
{
    if (row < 0 || row >= items_.size()) return;
    items_.removeAt(row);
    // The model still holds the row during the report; as in add_from_input, false means to return
    // without touching a member.
    if (!report()) return;
    model_->removeRows(row, 1);
    // From the keyboard, the pill now in its place (or the last) is the one Delete removes next.
    if (model_->rowCount() > 0) view_->setCurrentIndex(model_->index(std::min(row, model_->rowCount() - 1)));
    fit_height();
}

bool ListEditor::report()
{
    QPointer<ListEditor> alive(this);
    // Copied to a local to compare after the callback. The pointer is tested first there, so
    // generation_ is not read from a destroyed editor.
    const int generation = generation_;
    // The temporary copy keeps the owner's reference unchanged even if it calls set_items from
    // inside the callback.
    if (on_change_) on_change_(QStringList(items_));
    // The owner may have put other items in meanwhile (a refused save shows the stored ones).
    return !alive.isNull() && generation_ == generation;
}

}  // namespace sortwell::ui
