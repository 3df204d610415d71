#pragma once
// One team member on the team page: avatar with initials, name and address, whether they are
// active now, and a Remove button.

#include <QFrame>
#include <QString>

class QPushButton;

namespace sortwell::ui {

// The first character of each of the first two blank-separated words, uppercased; "?" when the
// name has no word.
QString initials(const QString& name);

class TeamMemberRow : public QFrame {
    Q_OBJECT

public:
    TeamMemberRow(const QString& name, const QString& email, bool active, QWidget* parent = nullptr);

    QPushButton* remove_button() const { return remove_; }

signals:
    void remove_requested();

private:
    QPushButton* remove_;
};

}  // namespace sortwell::ui
