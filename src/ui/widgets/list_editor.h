#pragma once
// A titled vertical list of short strings, one removable pill per line, with an input row
// to add more. The owner gets a copy of the whole list after every change.
//
// The pills are painted by one list view, not built as widgets, so a list of hundreds of
// entries opens at once and adding or removing one changes one row.

#include <functional>

#include <QLineEdit>
#include <QListView>
#include <QRect>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

class QLabel;
class QStringListModel;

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
    // What the pills show, in order (the same as items() unless a change is under way).
    QStringList shown_items() const;

    QLineEdit* input() const { return input_; }
    // The pills, and where the "×" of the pill at `row` is, in the view's viewport.
    QListView* pills() const { return view_; }
    QRect remove_rect(int row) const;
    // "None", shown instead of the pills when the list is empty.
    QLabel* none_label() const { return none_; }

private:
    void add_from_input();
    void remove_at(int row);
    void remove_clicked(int row, const QString& text);
    // Hands the owner a copy of the list; false when the owner destroyed the editor or set
    // other items meanwhile, and the pills must be left as they are now.
    bool report();
    void fit_height();

    QStringList items_;
    OnChange on_change_;
    bool prevent_dupes_;
    int generation_ = 0;
    QStringListModel* model_;
    QListView* view_;
    QLabel* none_;
    QLineEdit* input_;

    friend class ListEditorView;
};

}  // namespace sortwell::ui
