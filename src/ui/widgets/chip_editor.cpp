/*
 * Edits a list of strings held in items_ and draws each one as a removable chip. Adding and
 * removing change items_ first, then report the new list, then redraw. The callback may call
 * set_items() to put an older list back, and the redraw that follows then shows that list, since
 * render() works from items_ alone. The callback may also destroy the editor, so report() tells
 * its callers whether they may go on.
 */
#include "ui/widgets/chip_editor.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/theme.h"
#include "ui/widgets/layout_util.h"
#include "ui/widgets/pill.h"

namespace sortwell::ui {

// A click on the chip's button only calls on_remove; taking the chip off the screen is left to the
// editor's redraw.
Chip::Chip(const QString& text, std::function<void()> on_remove, QWidget* parent) : QFrame(parent), text_(text)
{
    QPushButton* remove = build_pill(this, text, PillRemoveButton::Padded);
    connect(remove, &QPushButton::clicked, this, [on_remove = std::move(on_remove)] {
        if (on_remove) on_remove();
    });
}

ChipEditor::ChipEditor(const QStringList& items, OnChange on_change, const QString& placeholder, Validator validator,
                       QWidget* parent)
    : QWidget(parent), items_(items), on_change_(std::move(on_change)), validator_(std::move(validator))
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    auto* input_row = new QHBoxLayout();
    input_row->setSpacing(8);
    input_ = new QLineEdit(this);
    input_->setObjectName(QStringLiteral("chipInput"));
    input_->setPlaceholderText(placeholder);
    input_->setMinimumHeight(theme::control_height);
    input_row->addWidget(input_, 1);
    add_ = new QPushButton(QStringLiteral("Add"), this);
    add_->setObjectName(QStringLiteral("chipAdd"));
    add_->setMinimumHeight(theme::control_height);
    input_row->addWidget(add_);
    stack->addLayout(input_row);

    // The chips get a widget of their own, which lets remove() ask whether the focus is on one of
    // them.
    chips_ = new QWidget(this);
    flow_ = new FlowLayout(chips_, 0, 8, 8);
    stack->addWidget(chips_);

    connect(input_, &QLineEdit::returnPressed, this, &ChipEditor::add_from_input);
    connect(add_, &QPushButton::clicked, this, &ChipEditor::add_from_input);
    render();
}

void ChipEditor::describe(const QString& name, const QString& hint)
{
    input_->setAccessibleName(name);
    input_->setAccessibleDescription(hint);
    add_->setAccessibleDescription(QStringLiteral("Add to ") + name);
    chips_->setAccessibleName(name);
}

// Typing "  Web   Form " gives "Web Form". If "web form" is already listed, the comparison without
// case finds it: the input is cleared, but nothing is added or reported.
void ChipEditor::add_from_input()
{
    // simplified() trims and collapses every inner run of white space to one blank.
    const QString value = input_->text().simplified();
    if (value.isEmpty()) return;
    if (validator_ && !validator_(value)) {
        input_->selectAll();
        return;
    }
    const bool known = std::any_of(items_.cbegin(), items_.cend(), [&](const QString& item) {
        return item.compare(value, Qt::CaseInsensitive) == 0;
    });
    if (!known) {
        items_.append(value);
        // False means the callback destroyed this editor, so no member may be touched after it.
        if (!report()) return;
    }
    input_->clear();
    render();
}

void ChipEditor::set_items(const QStringList& items)
{
    items_ = items;
    render();
}

void ChipEditor::remove(const QString& text)
{
    // A "×" pressed from the keyboard goes with its chip: the focus moves on to the chip now in
    // its place, or to the input after the last one.
    const bool had_focus = chips_->isAncestorOf(QApplication::focusWidget());
    // Taken before the removal, because afterwards this index belongs to the next chip. Removing b
    // from a, b, c gives 1, where c then stands; removing c gives 2, which equals the new count,
    // so the focus goes to the input.
    const qsizetype at = items_.indexOf(text);
    items_.removeAll(text);
    if (!report()) return;
    render();
    if (!had_focus) return;
    QWidget* next = input_;
    if (at >= 0 && at < flow_->count())
        if (QWidget* chip = flow_->itemAt(static_cast<int>(at))->widget())
            if (auto* button = chip->findChild<QPushButton*>()) next = button;
    next->setFocus(Qt::OtherFocusReason);
}

// Returns false if the editor was destroyed during the callback; the QPointer turns null in that
// case. The callback gets its own copy of the list, so a set_items() call from inside it does not
// change what it is reading.
bool ChipEditor::report()
{
    QPointer<ChipEditor> alive(this);
    if (on_change_) on_change_(QStringList(items_));
    return !alive.isNull();
}

void ChipEditor::render()
{
    discard_layout_widgets(flow_);
    for (const QString& item : std::as_const(items_)) {
        // Each chip's handler keeps its own copy of the text, since the loop's reference does not
        // outlast a change to items_.
        auto* chip = new Chip(item, [this, item] { remove(item); }, chips_);
        flow_->addWidget(chip);
        // Shown now, not when the layout gets to it: the focus may move onto it at once.
        chip->show();
    }
    updateGeometry();
}

}  // namespace sortwell::ui
