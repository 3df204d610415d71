/*
 * Joins the fixed resource prefix to a name, extension included.
 */
#include "ui/assets.h"

namespace sortwell::ui {

QString asset_path(const QString& name)
{
    return QStringLiteral(":/sortwell/assets/") + name;
}

}  // namespace sortwell::ui
