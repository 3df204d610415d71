#pragma once
// "Activity detail": why one routing log entry went where it went, its warnings and every
// field that has a value.

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>

#include "core/json_util.h"

class QLabel;

namespace sortwell::ui {

class ActivityDetailDialog : public QDialog {
    Q_OBJECT

public:
    ActivityDetailDialog(const ojson& cfg, const ojson& entry, QWidget* parent = nullptr);

    // The "Why this was assigned" text on show; null when the section is left out.
    QLabel* why_label() const { return why_; }
    // The "Needs attention" list; null when the entry has no warnings.
    QLabel* warnings_label() const { return warnings_; }
    // The field rows on show, label and value, top to bottom.
    QList<QPair<QString, QString>> field_rows() const;

private:
    QLabel* why_ = nullptr;
    QLabel* warnings_ = nullptr;
    QList<QPair<QLabel*, QLabel*>> fields_;
};

}  // namespace sortwell::ui
