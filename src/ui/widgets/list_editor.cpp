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
    ++generation_;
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
    if (!report()) return;
    // Only the new row is built: a long list is not rebuilt for one entry.
    if (items_.size() == 1) discard_layout_widgets(column_);
    column_->addWidget(make_row(value));
}

void ListEditor::remove_row(QWidget* row)
{
    const int index = column_->indexOf(row);
    if (index < 0 || index >= items_.size()) return;
    items_.removeAt(index);
    if (!report()) return;
    column_->removeWidget(row);
    // Its own button is still delivering the click: the row goes once that is over.
    row->hide();
    row->setParent(nullptr);
    row->deleteLater();
    if (items_.isEmpty()) column_->addWidget(new SubtleLabel(QStringLiteral("None"), this));
}

bool ListEditor::report()
{
    QPointer<ListEditor> alive(this);
    const int generation = generation_;
    if (on_change_) on_change_(QStringList(items_));
    // The owner may have put other items in meanwhile (a refused save shows the stored ones).
    return !alive.isNull() && generation_ == generation;
}

QWidget* ListEditor::make_row(const QString& text)
{
    auto* row = new QWidget(this);
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    auto* pill = new QFrame(row);
    QPushButton* remove = build_pill(pill, text, PillRemoveButton::Square);
    // The row finds its place when clicked: rows before it may have gone meanwhile.
    connect(remove, &QPushButton::clicked, this, [this, row] { remove_row(row); });
    row_layout->addWidget(pill, 0, Qt::AlignLeft);
    row_layout->addStretch();
    return row;
}

void ListEditor::render()
{
    discard_layout_widgets(column_);
    if (items_.isEmpty()) {
        column_->addWidget(new SubtleLabel(QStringLiteral("None"), this));
        return;
    }
    for (const QString& item : items_) column_->addWidget(make_row(item));
}

}  // namespace sortwell::ui
