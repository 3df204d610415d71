#include "ui/widgets/chip_editor.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/theme.h"
#include "ui/widgets/layout_util.h"
#include "ui/widgets/pill.h"

namespace sortwell::ui {

Chip::Chip(const QString& text, std::function<void()> on_remove, QWidget* parent) : QFrame(parent), text_(text)
{
    QPushButton* remove = build_pill(this, text, PillRemoveButton::Padded);
    connect(remove, &QPushButton::clicked, this, [on_remove = std::move(on_remove)] {
        if (on_remove) on_remove();
    });
}

ChipListEditor::ChipListEditor(const QStringList& items, OnChange on_change, const QString& placeholder,
                               Validator validator, ChipFactory make_chip, QWidget* parent)
    : QWidget(parent),
      items_(items),
      on_change_(std::move(on_change)),
      validator_(std::move(validator)),
      make_chip_(std::move(make_chip))
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    auto* input_row = new QHBoxLayout();
    input_row->setSpacing(8);
    input_ = new QLineEdit(this);
    input_->setPlaceholderText(placeholder);
    input_->setMinimumHeight(theme::control_height);
    input_row->addWidget(input_, 1);
    auto* add = new QPushButton(QStringLiteral("Add"), this);
    add->setMinimumHeight(theme::control_height);
    input_row->addWidget(add);
    stack->addLayout(input_row);

    chips_ = new QWidget(this);
    flow_ = new FlowLayout(chips_, 0, 8, 8);
    stack->addWidget(chips_);

    connect(input_, &QLineEdit::returnPressed, this, &ChipListEditor::add_from_input);
    connect(add, &QPushButton::clicked, this, &ChipListEditor::add_from_input);
    render();
}

void ChipListEditor::add_from_input()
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
        if (!report()) return;
    }
    input_->clear();
    render();
}

void ChipListEditor::remove(const QString& text)
{
    items_.removeAll(text);
    if (report()) render();
}

bool ChipListEditor::report()
{
    QPointer<ChipListEditor> alive(this);
    if (on_change_) on_change_(QStringList(items_));
    return !alive.isNull();
}

void ChipListEditor::render()
{
    discard_layout_widgets(flow_);
    for (const QString& item : std::as_const(items_)) {
        flow_->addWidget(make_chip_(item, [this, item] { remove(item); }, chips_));
    }
    updateGeometry();
}

ChipEditor::ChipEditor(const QStringList& items, OnChange on_change, const QString& placeholder,
                       Validator validator, QWidget* parent)
    : ChipListEditor(items, std::move(on_change), placeholder, std::move(validator),
                     [](const QString& text, std::function<void()> on_remove, QWidget* p) -> Chip* {
                         return new Chip(text, std::move(on_remove), p);
                     },
                     parent)
{
}

KeywordEditor::KeywordEditor(const QStringList& items, OnChange on_change, const QString& placeholder,
                             QWidget* parent)
    : ChipListEditor(items, std::move(on_change), placeholder, {},
                     [](const QString& text, std::function<void()> on_remove, QWidget* p) -> Chip* {
                         return new KeywordChip(text, std::move(on_remove), p);
                     },
                     parent)
{
}

}  // namespace sortwell::ui
