#pragma once
// The two label styles of the settings pages: a page title and a muted explanatory line.

#include <QLabel>

namespace sortwell::ui {

class SectionTitle : public QLabel {
    Q_OBJECT

public:
    explicit SectionTitle(const QString& text, QWidget* parent = nullptr);
};

class SubtleLabel : public QLabel {
    Q_OBJECT

public:
    explicit SubtleLabel(const QString& text, QWidget* parent = nullptr);
};

}  // namespace sortwell::ui
