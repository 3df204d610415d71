#include "ui/setup_needed_window.h"

#include <QLabel>
#include <QVBoxLayout>

#include "control_panel/version.h"
#include "core/paths.h"
#include "ui/theme.h"

namespace sortwell::ui {

WizardWindow::WizardWindow(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Sortwell v") + QString::fromUtf8(APP_VERSION.data(), APP_VERSION.size()) +
                   QStringLiteral(" setup"));
    setMinimumWidth(520);
    setStyleSheet(QStringLiteral("QWidget#setupNeeded { background: %1; }").arg(theme::white));
    setObjectName(QStringLiteral("setupNeeded"));
    setAttribute(Qt::WA_StyledBackground);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("Setup needed"));
    title->setObjectName(QStringLiteral("setupNeededTitle"));
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700; color: %1;").arg(theme::ink_strong));
    layout->addWidget(title);

    auto* text = new QLabel(
        QStringLiteral("Sortwell has not been set up on this computer yet, so it cannot route email. "
                       "Setting it up creates its configuration file:"));
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("font-size: 14px; color: %1;").arg(theme::ink));
    layout->addWidget(text);

    auto* where = new QLabel(QString::fromStdString(config_path().string()));
    where->setObjectName(QStringLiteral("setupNeededPath"));
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    where->setWordWrap(true);
    where->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(theme::muted));
    layout->addWidget(where);
    layout->addStretch(1);
}

}  // namespace sortwell::ui
