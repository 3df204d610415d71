#pragma once
// The frame every wizard page shares: title, subtitle, a body of cards and a final stretch, and
// the page protocol the window drives (entered each time it is shown, validated when left
// forward).

#include <QFrame>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/wizard/wizard_context.h"

class QLabel;

namespace sortwell::ui {

class WizardPage : public QWidget {
    Q_OBJECT

public:
    WizardPage(WizardContext& context, const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    QString title() const;
    QString subtitle() const;

    // Called each time the page is shown.
    virtual void on_enter() {}
    // Called when leaving forward or finishing; false keeps the user on the page.
    virtual bool validate_page() { return true; }
    // The window is closing: a wait under way gives up.
    virtual void stop_waiting() {}

signals:
    // The page started or ended a wait; `status` says what it waits for.
    void busy_changed(bool busy, const QString& status);

protected:
    WizardContext& context() { return context_; }
    QVBoxLayout* body() { return body_; }
    // A new card at the end of the body, styled "Card" or "HighlightCard", with a vertical
    // layout of the given spacing.
    QVBoxLayout* add_card(int spacing, const char* style_name = "Card");
    void warn(const QString& title, const QString& text);

private:
    WizardContext& context_;
    QLabel* title_;
    QLabel* subtitle_;
    QVBoxLayout* body_;
};

}  // namespace sortwell::ui
