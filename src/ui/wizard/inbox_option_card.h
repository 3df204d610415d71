#pragma once
// One inbox choice: title, address and subtitle on a card that is chosen by clicking it (or,
// once Tab has reached it, with Space or Enter) and shows when it is the selected one. To
// assistive technology it is a radio button named by its title and address.

#include <QFrame>
#include <QString>

namespace sortwell::ui {

class InboxOptionCard : public QFrame {
    Q_OBJECT

public:
    InboxOptionCard(const QString& title, const QString& email, const QString& subtitle, QWidget* parent = nullptr);

    const QString& email() const { return email_; }
    bool is_selected() const { return property("selected").toBool(); }
    void set_selected(bool selected);

signals:
    void chosen(const QString& email);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString email_;
};

}  // namespace sortwell::ui
