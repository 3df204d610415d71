#pragma once
// Images ship in an assets folder beside the program.

#include <QString>

namespace sortwell::ui {

// The full path of the image `name` in <program folder>/assets.
QString asset_path(const QString& name);

}  // namespace sortwell::ui
