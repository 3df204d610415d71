#pragma once
// A titled vertical list of short strings, one removable pill per line, with an input row
// to add more. The owner gets a copy of the whole list after every change.

#include <functional>

#include <QLineEdit>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

namespace sortwell::ui {

class ListEditor : public QWidget {
    Q_OBJECT

public:
    using OnChange = std::function<void(const QStringList&)>;

    // An empty info_text shows no info dot.
    ListEditor(const QString& title, const QStringList& items, OnChange on_change,
               const QString& placeholder = QStringLiteral("Add…"), bool prevent_dupes = true,
               const QString& info_text = QString(), QWidget* parent = nullptr);

    // Replaces the items without reporting a change.
    void set_items(const QStringList& items);
    QStringList items() const { return items_; }

    QLineEdit* input() const { return input_; }

private:
    void add_from_input();
    void remove_row(QWidget* row);
    QWidget* make_row(const QString& text);
    void render();
    // Hands the owner a copy of the list; false when the owner destroyed the editor or set
    // other items meanwhile, and the rows must be left as they are now.
    bool report();

    QStringList items_;
    OnChange on_change_;
    bool prevent_dupes_;
    int generation_ = 0;
    QVBoxLayout* column_;
    QLineEdit* input_;
};

}  // namespace sortwell::ui
