#pragma once
// Images are Qt resources compiled into the program (assets/*.png in the sources).

#include <QString>

namespace sortwell::ui {

// The resource path of the image `name`: ":/sortwell/assets/<name>". Usable wherever Qt takes a
// file name, style sheets' url() included.
QString asset_path(const QString& name);

}  // namespace sortwell::ui
