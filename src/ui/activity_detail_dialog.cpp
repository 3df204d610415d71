/*
 * Builds a modal dialog that explains one activity entry. The constructor does the work once: it
 * gets the detail from activity_detail, then stacks the reason, the warnings and the field rows,
 * leaving out the first two when empty. The labels it remembers serve the accessors, which
 * therefore report what is on show. Neither the configuration nor the entry is kept, so later
 * changes to them do not reach an open dialog.
 */
#include "ui/activity_detail_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "control_panel/activity_data.h"
#include "ui/activity_style.h"
#include "ui/theme.h"

namespace sortwell::ui {
namespace {

constexpr int DIALOG_WIDTH = 620;
constexpr int DIALOG_HEIGHT = 420;

QLabel* caption(const QString& text, QLatin1String colour)
{
    auto* l = new QLabel(text);
    l->setObjectName(QStringLiteral("detailCaption"));
    l->setStyleSheet(activity_style::label(11, 700, colour));
    return l;
}

// Entry texts come from mail: always plain text, never read as markup.
QLabel* value_label(const std::string& text, const char* object_name)
{
    auto* l = new QLabel(QString::fromStdString(text));
    l->setObjectName(QString::fromLatin1(object_name));
    l->setTextFormat(Qt::PlainText);
    // Long text grows downwards instead of widening the dialog.
    l->setWordWrap(true);
    return l;
}

// A caption over the text it names, closer together than the sections are.
QVBoxLayout* captioned(QLabel* caption, QLabel* body)
{
    // Has no parent yet: addLayout in the constructor hands the pair to the dialog's layout, and
    // the labels become the dialog's children.
    auto* pair = new QVBoxLayout;
    pair->setSpacing(2);
    pair->addWidget(caption);
    pair->addWidget(body);
    return pair;
}

}  // namespace

ActivityDetailDialog::ActivityDetailDialog(const ojson& cfg, const ojson& entry, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("activityDetailDialog"));
    setWindowTitle(QStringLiteral("Activity detail"));
    setModal(true);
    resize(DIALOG_WIDTH, DIALOG_HEIGHT);

    // Fetched before the widgets are built. If this throws, ActivityPanel::open_detail catches it
    // and no dialog opens.
    const activity::ActivityDetail detail = activity::activity_detail(cfg, entry);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(12);

    auto* heading = new QLabel(QStringLiteral("Routing detail"));
    heading->setObjectName(QStringLiteral("detailHeading"));
    heading->setStyleSheet(activity_style::label(16, 700, theme::ink));
    layout->addWidget(heading);

    if (!detail.why.empty()) {
        why_ = value_label(detail.why, "detailWhy");
        why_->setStyleSheet(activity_style::label(13, 0, theme::ink));
        layout->addLayout(captioned(caption(QStringLiteral("Why this was assigned"), theme::muted), why_));
    }

    if (!detail.warnings.empty()) {
        std::string lines;
        // The line break goes between items, so none trails: "A" and "B" give " • A\n • B". The
        // label's plain text format keeps these breaks.
        for (const std::string& w : detail.warnings) {
            if (!lines.empty()) lines += '\n';
            lines += " • " + w;
        }
        warnings_ = value_label(lines, "detailWarnings");
        warnings_->setStyleSheet(QStringLiteral("font-size: 13px; color: %1; background: %2; border: 1px solid %3; "
                                                "border-radius: 10px; padding: 8px 10px;")
                                     .arg(activity_style::warning_text, activity_style::warning_fill,
                                          activity_style::warning_border));
        layout->addLayout(captioned(caption(QStringLiteral("Needs attention"), activity_style::warning_text), warnings_));
    }

    for (const activity::DetailField& field : detail.fields) {
        QLabel* name = caption(QString::fromStdString(field.label), theme::muted);
        // Replaces the name set by caption(), so field labels can be told from section captions.
        name->setObjectName(QStringLiteral("detailFieldLabel"));
        QLabel* value = value_label(field.value, "detailFieldValue");
        value->setStyleSheet(activity_style::label(13, 0, theme::ink));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addLayout(captioned(name, value));
        // Non-owning pointers, valid as long as the dialog that owns the labels. They are added
        // from top to bottom, the order field_rows() promises.
        fields_.append(qMakePair(name, value));
    }

    // Takes up the spare height, keeping the sections together at the top and the button at the
    // bottom.
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("detailClose"));
    // Enter closes the dialog as Escape does.
    close->setDefault(true);
    // accept() ends the dialog through QDialog::done, which also deletes it when WA_DeleteOnClose
    // is set, as open_detail does.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}

// Reads the texts back from the labels; the list is empty when the entry gave no fields.
QList<QPair<QString, QString>> ActivityDetailDialog::field_rows() const
{
    QList<QPair<QString, QString>> out;
    for (const auto& [name, value] : fields_) out.append(qMakePair(name->text(), value->text()));
    return out;
}

}  // namespace sortwell::ui
