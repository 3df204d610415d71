#include "ui/accessibility.h"

#include <optional>

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QVariant>

namespace sortwell::ui::a11y {

namespace {

constexpr const char* ROLE_PROPERTY = "sortwellAccessibleRole";
constexpr const char* CHECKED_PROPERTY = "sortwellAccessibleChecked";
constexpr const char* ANNOUNCED_PROPERTY = "sortwellAccessibleAnnounced";

bool pressable(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ListItem:
    case QAccessible::PageTab:
        return true;
    default:
        return false;
    }
}

bool toggles(QAccessible::Role role)
{
    return role == QAccessible::CheckBox || role == QAccessible::RadioButton;
}

// The state set_checked gave a widget, or a checkable button's own; nothing for the rest.
std::optional<bool> checked_of(const QWidget* widget)
{
    const QVariant on = widget->property(CHECKED_PROPERTY);
    if (on.isValid()) return on.toBool();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget); button && button->isCheckable())
        return button->isChecked();
    return std::nullopt;
}

// What the keyboard does: a button is clicked (a switch reports the flip as a user's change);
// any other widget gets a Space press and release.
void press(QWidget* widget)
{
    if (!widget->isEnabled()) return;
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->click();
        return;
    }
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(widget, &up);
}

// Tells assistive technology that the checked (or, for a list item, selected) state of
// `widget` changed: Qt does not say so for a button.
void announce_state(QWidget* widget)
{
    const QVariant role = widget->property(ROLE_PROPERTY);
    QAccessible::State changed;
    if (role.isValid() && !toggles(static_cast<QAccessible::Role>(role.toInt()))) changed.selected = true;
    else changed.checked = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

class RoleInterface : public QAccessibleWidget {
public:
    RoleInterface(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override
    {
        QString s = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && s.isEmpty())
            if (const auto* button = qobject_cast<const QAbstractButton*>(widget())) s = button->text();
        return s;
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        if (const std::optional<bool> on = checked_of(widget())) {
            if (toggles(role())) {
                s.checkable = true;
                s.checked = *on;
            } else {
                s.selectable = true;
                s.selected = *on;
            }
        }
        return s;
    }

    QStringList actionNames() const override
    {
        QStringList names;
        if (widget()->isEnabled() && pressable(role())) names << (toggles(role()) ? toggleAction() : pressAction());
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override
    {
        if (pressable(role()) && (action == pressAction() || action == toggleAction())) {
            press(widget());
            return;
        }
        QAccessibleWidget::doAction(action);
    }

    QStringList keyBindingsForAction(const QString& action) const override
    {
        if (pressable(role()) && (action == pressAction() || action == toggleAction())) return {QStringLiteral("Space")};
        return QAccessibleWidget::keyBindingsForAction(action);
    }
};

// Consulted for each class of an object from the most derived one up: answers for the most
// derived class of a widget that was given a role, so that role wins over Qt's own.
QAccessibleInterface* role_factory(const QString& class_name, QObject* object)
{
    if (!object || !object->isWidgetType()) return nullptr;
    if (class_name != QLatin1String(object->metaObject()->className())) return nullptr;
    const QVariant role = object->property(ROLE_PROPERTY);
    if (!role.isValid()) return nullptr;
    return new RoleInterface(static_cast<QWidget*>(object), static_cast<QAccessible::Role>(role.toInt()));
}

}  // namespace

void install()
{
    static const bool installed = [] {
        QAccessible::installFactory(role_factory);
        return true;
    }();
    (void)installed;
}

void set_role(QWidget* widget, QAccessible::Role role)
{
    install();
    widget->setProperty(ROLE_PROPERTY, static_cast<int>(role));
    // Naming a widget already made Qt's interface for it; it is made again with the role.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    if (iface && iface->role() != role) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (button && !button->property(ANNOUNCED_PROPERTY).toBool()) {
        button->setProperty(ANNOUNCED_PROPERTY, true);
        // toggled: every change of a checkable button's state, by the user or by the program.
        QObject::connect(button, &QAbstractButton::toggled, button, [button] { announce_state(button); });
    }
}

void set_checked(QWidget* widget, bool checked)
{
    const QVariant before = widget->property(CHECKED_PROPERTY);
    widget->setProperty(CHECKED_PROPERTY, checked);
    // The first state is no change to announce.
    if (!before.isValid() || before.toBool() == checked) return;
    announce_state(widget);
}

void label_field(QLabel* label, QWidget* field, const QString& hint)
{
    label->setBuddy(field);
    field->setAccessibleName(label->text().trimmed());
    if (!hint.isEmpty()) field->setAccessibleDescription(hint);
}

}  // namespace sortwell::ui::a11y
