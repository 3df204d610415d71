#include "ui/widgets/list_editor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "ui/theme.h"
#include "ui/widgets/info_dot.h"
#include "ui/widgets/labels.h"
#include "ui/widgets/layout_util.h"
#include "ui/widgets/pill.h"

namespace sortwell::ui {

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
    if (!info_text.isEmpty()) title_row->addWidget(new InfoDot(info_text, this));
    title_row->addStretch();
    stack->addLayout(title_row);

    column_ = new QVBoxLayout();
    column_->setSpacing(8);
    stack->addLayout(column_);

    auto* add_row = new QHBoxLayout();
    add_row->setSpacing(8);
    input_ = new QLineEdit(this);
    input_->setPlaceholderText(placeholder);
    add_row->addWidget(input_);
    auto* add = new QPushButton(QStringLiteral("Add"), this);
    add->setFixedWidth(90);
    add_row->addWidget(add);
    stack->addLayout(add_row);

    connect(input_, &QLineEdit::returnPressed, this, &ListEditor::add_from_input);
    connect(add, &QPushButton::clicked, this, &ListEditor::add_from_input);
    render();
}

void ListEditor::set_items(const QStringList& items)
{
    items_ = items;
    render();
}

void ListEditor::add_from_input()
{
    const QString value = input_->text().trimmed();
    if (value.isEmpty()) return;
    if (prevent_dupes_ && items_.contains(value, Qt::CaseSensitive)) {
        input_->clear();
        return;
    }
    items_.append(value);
    input_->clear();
    if (report()) render();
}

void ListEditor::remove_at(int index)
{
    if (index < 0 || index >= items_.size()) return;
    items_.removeAt(index);
    if (report()) render();
}

bool ListEditor::report()
{
    QPointer<ListEditor> alive(this);
    if (on_change_) on_change_(QStringList(items_));
    return !alive.isNull();
}

void ListEditor::render()
{
    discard_layout_widgets(column_);
    if (items_.isEmpty()) {
        column_->addWidget(new SubtleLabel(QStringLiteral("None"), this));
        return;
    }
    for (int i = 0; i < items_.size(); ++i) {
        auto* row = new QWidget(this);
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 0, 0, 0);
        auto* pill = new QFrame(row);
        QPushButton* remove = build_pill(pill, items_.at(i), PillRemoveButton::Square);
        connect(remove, &QPushButton::clicked, this, [this, i] { remove_at(i); });
        row_layout->addWidget(pill, 0, Qt::AlignLeft);
        row_layout->addStretch();
        column_->addWidget(row);
    }
}

}  // namespace sortwell::ui
