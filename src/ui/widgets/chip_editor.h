#pragma once
// Wrapping "chip" editors for short phrases and addresses: an input row above a flow of
// removable pills. ChipEditor (filter rules) can refuse values through a validator;
// KeywordEditor (special rules) takes any non-empty phrase.

#include <functional>

#include <QFrame>
#include <QLineEdit>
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

class KeywordChip : public Chip {
    Q_OBJECT

public:
    using Chip::Chip;
};

// The behaviour both editors share; the chip type and the validator set them apart.
class ChipListEditor : public QWidget {
    Q_OBJECT

public:
    using OnChange = std::function<void(const QStringList&)>;
    using Validator = std::function<bool(const QString&)>;
    using ChipFactory = std::function<Chip*(const QString&, std::function<void()>, QWidget*)>;

    QStringList items() const { return items_; }
    QLineEdit* input() const { return input_; }
    FlowLayout* flow() const { return flow_; }

protected:
    ChipListEditor(const QStringList& items, OnChange on_change, const QString& placeholder,
                   Validator validator, ChipFactory make_chip, QWidget* parent);

private:
    void add_from_input();
    void remove(const QString& text);
    void render();
    bool report();

    QStringList items_;
    OnChange on_change_;
    Validator validator_;
    ChipFactory make_chip_;
    QLineEdit* input_;
    QWidget* chips_;
    FlowLayout* flow_;
};

class ChipEditor : public ChipListEditor {
    Q_OBJECT

public:
    // Without a validator every non-empty value is accepted.
    ChipEditor(const QStringList& items, OnChange on_change,
               const QString& placeholder = QStringLiteral("Add item…"), Validator validator = {},
               QWidget* parent = nullptr);
};

class KeywordEditor : public ChipListEditor {
    Q_OBJECT

public:
    KeywordEditor(const QStringList& items, OnChange on_change,
                  const QString& placeholder = QStringLiteral("Add keyword or phrase…"), QWidget* parent = nullptr);
};

}  // namespace sortwell::ui
