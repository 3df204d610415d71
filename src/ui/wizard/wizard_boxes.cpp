/*
 * Creates each wizard message box in one place, so the text format and the single OK button are
 * the same for every icon.
 */
#include "ui/wizard/wizard_boxes.h"

#include "ui/message_box.h"

namespace sortwell::ui::wizard_boxes {

int show(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    auto box = message_box::create(parent, title, text, icon);
    box->setTextFormat(Qt::PlainText);
    box->setStandardButtons(QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    return message_box::exec(*box);
}

}  // namespace sortwell::ui::wizard_boxes
