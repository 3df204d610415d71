#include "ui/assets.h"

#include <QCoreApplication>
#include <QDir>

namespace sortwell::ui {

QString asset_path(const QString& name)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/") + name);
}

}  // namespace sortwell::ui
