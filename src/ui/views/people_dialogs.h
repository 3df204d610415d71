#pragma once
// The People page's dialogs: Work hours, Add person and Choose icon. Each saves through the
// page's apply function and closes only when the save happened; a refused save leaves it open
// with what the user entered.

#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QPushButton>

#include "core/json_util.h"

class QLineEdit;

namespace sortwell::ui {

class HoursEditor;

// Applies a change through the change pipeline and shows the result on the page; true when the
// change was saved.
using PeopleApply = std::function<bool(const std::function<void(ojson&)>&)>;

// Where a colour-dot swatch is shown; the two dialogs size them differently.
enum class SwatchUse { choose_icon, add_person };

// One colour-dot choice: on Windows a round button in the dot's colour, elsewhere the dot
// itself. Named "dotSwatch:{index}" (index into people::DOTS); its look comes from the
// dialog's style sheet, swatch_style_sheet().
class DotSwatch : public QPushButton {
    Q_OBJECT

public:
    DotSwatch(int index, SwatchUse use, QWidget* parent = nullptr);
    int index() const { return index_; }
    bool selected() const { return property("selected").toBool(); }
    void set_selected(bool on);

private:
    int index_;
};

// The swatch rules for a dialog's style sheet.
QString swatch_style_sheet(SwatchUse use);

// "Work hours for {name}": days and hours of a person's schedule. Saving does not switch the
// schedule on.
class HoursDialog : public QDialog {
    Q_OBJECT

public:
    HoursDialog(const std::string& person_id, const ojson& person, PeopleApply apply, QWidget* parent = nullptr);
    HoursEditor* editor() const { return editor_; }

private:
    void save();

    std::string person_id_;
    PeopleApply apply_;
    HoursEditor* editor_ = nullptr;
};

// A new person: name, e-mail and a colour dot (the next free one at first).
class AddPersonDialog : public QDialog {
    Q_OBJECT

public:
    AddPersonDialog(const ojson& doc, PeopleApply apply, QWidget* parent = nullptr);
    QLineEdit* name_edit() const { return name_; }
    QLineEdit* email_edit() const { return email_; }
    // The id given to the person saved, empty until then.
    const std::string& added_id() const { return added_id_; }

private:
    void save();
    void select(int index);

    ojson doc_;
    PeopleApply apply_;
    QLineEdit* name_ = nullptr;
    QLineEdit* email_ = nullptr;
    std::vector<DotSwatch*> swatches_;
    int selected_ = 0;
    std::string added_id_;
};

// The person's colour dot; a click on a swatch saves it and closes.
class ChooseIconDialog : public QDialog {
    Q_OBJECT

public:
    ChooseIconDialog(const ojson& doc, const std::string& person_id, PeopleApply apply, QWidget* parent = nullptr);

private:
    void choose(int index);

    ojson doc_;
    std::string person_id_;
    PeopleApply apply_;
};

// The warning before a dot that someone else has is used again; true for Yes.
bool confirm_dot_in_use(QWidget* parent, const std::string& existing_name);

}  // namespace sortwell::ui
