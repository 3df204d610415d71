#pragma once
// What the control panel tells assistive technology beyond what Qt's own widgets say: the role
// of the panel's own widgets (an on/off switch is a check box, an activity row a list item, an
// inbox card a radio button, a person's card a group), their checked state, and the name and
// description of a field taken from the label and hint beside it.

#include <QAccessible>
#include <QString>

class QLabel;
class QWidget;

namespace sortwell::ui::a11y {

// Installs the panel's accessibility factory, once per process. set_role calls it.
void install();

// Assistive technology is given `role` for `widget` instead of the one Qt would give it. A
// widget with a pressable role (button, check box, radio button, list item, page tab) is
// pressed by assistive technology as by the keyboard: a button is clicked, any other widget gets
// the Space key it answers to. A checkable button's state is announced as checked (check box,
// radio button) or as selected (list item, page tab), and so is every change of it.
void set_role(QWidget* widget, QAccessible::Role role);

// The checked state of a widget with a check box or radio button role whose state is not a
// checkable button's own (a card, a swatch that marks the chosen colour); a change is announced.
void set_checked(QWidget* widget, bool checked);

// Names `field` after the visible `label` beside it, which becomes the field's buddy; `hint`,
// the explanation the page shows with the field, becomes its description.
void label_field(QLabel* label, QWidget* field, const QString& hint = QString());

}  // namespace sortwell::ui::a11y
