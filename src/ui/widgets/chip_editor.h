#pragma once
// The wrapping "chip" editor of every settings page (phrases, keywords, addresses): an input
// row above a flow of removable pills. An optional validator refuses values; a refused value
// stays in the input, selected.

#include <functional>

#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include "ui/widgets/flow_layout.h"

namespace sortwell::ui {

class Chip : public QFrame {
    Q_OBJECT

public:
    Chip(const QString& text, std::function<void()> on_remove, QWidget* parent = nullptr);

    QString text() const { return text_; }

private:
    QString text_;
};

class ChipEditor : public QWidget {
    Q_OBJECT

public:
    using OnChange = std::function<void(const QStringList&)>;
    using Validator = std::function<bool(const QString&)>;

    // Without a validator every non-empty value is accepted. Items are shown as given.
    ChipEditor(const QStringList& items, OnChange on_change, const QString& placeholder = QStringLiteral("Add item…"),
               Validator validator = {}, QWidget* parent = nullptr);

    // What assistive technology calls the editor: the input is named after the field's
    // label, with the page's hint as its description; "Add" says what it adds to.
    void describe(const QString& name, const QString& hint = QString());

    QStringList items() const { return items_; }
    // Shows `items` instead (the stored list after a refused save); nothing is reported.
    void set_items(const QStringList& items);
    QLineEdit* input() const { return input_; }
    FlowLayout* flow() const { return flow_; }

private:
    void add_from_input();
    void remove(const QString& text);
    void render();
    bool report();

    QStringList items_;
    OnChange on_change_;
    Validator validator_;
    QLineEdit* input_;
    QPushButton* add_;
    QWidget* chips_;
    FlowLayout* flow_;
};

}  // namespace sortwell::ui
