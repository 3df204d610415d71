/*
 * Shows the general rotation as a card with the order of people, a line for those left out, and
 * the Reset and Skip buttons. The constructor builds the widgets once; show_rotation() afterwards
 * changes only their texts, visibility and enabled state, so it can run on every refresh. flash()
 * recolours the frame and a single-shot timer restores it, both through set_flash_look(). The
 * order's label keeps its measured heights, because measuring it is slow.
 */
#include "ui/rotation_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "control_panel/activity_data.h"
#include "ui/activity_style.h"
#include "ui/focus_style.h"
#include "ui/theme.h"

namespace sortwell::ui {
namespace {

// Used both as the widget's minimum and as min-width in the style sheet. The latter counts the
// content alone, so with 14 px of padding and a 1 px border on each side a button takes at least
// 150 px.
constexpr int ACTION_BUTTON_MIN_WIDTH = 120;

QString action_button_style()
{
    // The seven colours fill %1 to %7 in one call; the number then takes %8, the only marker left,
    // although it stands in the middle of the text.
    return QStringLiteral(
               "QPushButton#rrActionButton { background: %1; border: 1px solid %2; border-radius: 10px; "
               "padding: 10px 14px; font-weight: 600; color: %3; min-width: %8px; }"
               "QPushButton#rrActionButton:hover { background: %4; border: 1px solid %5; }"
               "QPushButton#rrActionButton:pressed { background: %6; }"
               "QPushButton#rrActionButton:disabled { color: %7; background: %4; }")
        .arg(theme::white, theme::border, theme::ink, theme::page, theme::border_strong, theme::surface_selected,
             theme::state_grey)
        .arg(ACTION_BUTTON_MIN_WIDTH) +
           focus_ring_rule(QStringLiteral("QPushButton#rrActionButton"), QStringLiteral("9px 13px"));
}

// The chain: wrapping rich text with a colour dot per person, and the dots are emoji. Laying
// out emoji is slow (each one's image is decoded again just to measure it), and the layouts
// around the card ask a wrapping label for its height at the same few widths again and again,
// whenever anything in the column changes: the answers are kept until the text, font or style
// changes.
class ChainLabel : public QLabel {
public:
    // QLabel::setText() is not virtual, so a new text cannot be caught when it is set; it is
    // noticed here, at the next measurement, by comparing. Setting an identical text again keeps
    // the stored heights.
    int heightForWidth(int width) const override
    {
        if (text() != measured_text_) {
            heights_.clear();
            measured_text_ = text();
        }
        if (auto it = heights_.constFind(width); it != heights_.cend()) return *it;
        // A window being resized asks at every width: keep only the latest few.
        if (heights_.size() >= 8) heights_.clear();
        // A ninth width finds the table full, empties it and is then stored alone, so it never
        // holds more than eight entries.
        const int height = QLabel::heightForWidth(width);
        heights_.insert(width, height);
        return height;
    }

protected:
    void changeEvent(QEvent* event) override
    {
        // The text comparison cannot see these changes. Clear before calling the base class, which
        // may start a new layout and ask for heights while the old ones are still stored.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) heights_.clear();
        QLabel::changeEvent(event);
    }

private:
    // Mutable because heightForWidth() is const in Qt and still has to store what it measured.
    mutable QString measured_text_;
    mutable QHash<int, int> heights_;
};

// The button is returned without a parent; it gets one when its row is added to the card's layout.
QPushButton* action_button(const QString& text)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QStringLiteral("rrActionButton"));
    b->setMinimumWidth(ACTION_BUTTON_MIN_WIDTH);
    b->setStyleSheet(action_button_style());
    return b;
}

}  // namespace

RotationCard::RotationCard(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("rrCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);

    auto* title = new QLabel(QStringLiteral("General rotation"));
    title->setObjectName(QStringLiteral("rrTitle"));
    title->setStyleSheet(activity_style::label(13, 700, theme::ink));
    layout->addWidget(title);

    chain_ = new ChainLabel;
    chain_->setObjectName(QStringLiteral("rrChain"));
    // Set explicitly so that Qt does not guess the format from the content: the chain is always
    // read as markup.
    chain_->setTextFormat(Qt::RichText);
    chain_->setWordWrap(true);
    chain_->setStyleSheet(activity_style::label(12, 0, theme::ink));
    layout->addWidget(chain_);

    excluded_ = new QLabel;
    excluded_->setObjectName(QStringLiteral("rrExcluded"));
    // Display names are shown as written, so a "<" or "&" in a name appears as that character
    // instead of being read as markup.
    excluded_->setTextFormat(Qt::PlainText);
    excluded_->setWordWrap(true);
    excluded_->setStyleSheet(activity_style::label(11, 0, theme::muted));
    // Starts hidden, and so takes no room in the layout, until a snapshot lists someone as
    // excluded.
    excluded_->hide();
    layout->addWidget(excluded_);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 0);
    buttons->setSpacing(10);
    reset_ = action_button(QStringLiteral("Reset"));
    reset_->setAccessibleDescription(QStringLiteral("Start the general rotation again from its first person"));
    skip_ = action_button(QStringLiteral("Skip"));
    skip_->setAccessibleDescription(QStringLiteral("Pass over the next person in the general rotation"));
    buttons->addWidget(reset_);
    buttons->addStretch(1);
    buttons->addWidget(skip_);
    layout->addLayout(buttons);

    flash_end_ = new QTimer(this);
    flash_end_->setSingleShot(true);
    flash_end_->setInterval(activity::RR_FLASH_MS);
    connect(flash_end_, &QTimer::timeout, this, [this] { set_flash_look(false); });
    // Gives the card its normal background and border from the start; no other code here sets the
    // frame's style.
    set_flash_look(false);
}

// An empty pool disables both buttons whatever the held flags say. With people in the pool each
// flag blocks only its own button, so a held Skip leaves Reset usable. The configuration supplies
// the display names, while the snapshot supplies who is in the pool, who is next and who is
// excluded.
void RotationCard::show_rotation(const ojson& cfg, const activity::RotationSnapshot& snapshot, bool reset_held,
                                 bool skip_held)
{
    const bool empty = snapshot.pool.empty();
    if (empty) {
        chain_->setText(QStringLiteral("Order: No one is currently eligible for general rotation."));
    } else {
        chain_->setText(QStringLiteral("Order: ") +
                        QString::fromStdString(activity::rotation_chain(cfg, snapshot.pool, snapshot.next_pid)));
    }
    reset_->setEnabled(!empty && !reset_held);
    skip_->setEnabled(!empty && !skip_held);

    if (snapshot.excluded_ids.empty()) {
        excluded_->hide();
        excluded_->clear();
    } else {
        QStringList names;
        for (const std::string& id : snapshot.excluded_ids)
            names << QString::fromStdString(activity::person_display_name(cfg, id));
        excluded_->setText(QStringLiteral("Excluded from general RR: ") + names.join(QStringLiteral(", ")));
        excluded_->show();
    }
}

// A second call during a flash prolongs it: the full interval counts again from the latest call.
void RotationCard::flash()
{
    set_flash_look(true);
    flash_end_->start();  // restarts a pending end
}

// Both looks replace the card's whole style sheet, so a rule added to the card elsewhere would be
// lost at the next flash.
void RotationCard::set_flash_look(bool on)
{
    flashing_ = on;
    // Scoped to the object name so the labels and buttons inside keep their own look.
    setStyleSheet(QStringLiteral("QFrame#rrCard { background: %1; border: 1px solid %2; border-radius: %3px; }")
                      .arg(on ? theme::surface_selected : theme::white)
                      .arg(on ? theme::accent_light : theme::border)
                      .arg(theme::card_radius));
}

}  // namespace sortwell::ui
