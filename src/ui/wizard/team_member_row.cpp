/*
 * Builds one row of the team list from a name, an address and an active flag, all fixed at
 * construction. The row doesn't know its place in the list: its Remove button only raises
 * remove_requested(), and whoever built the row decides which member that means. A changed member
 * therefore needs a new row.
 */
#include "ui/wizard/team_member_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "ui/accessibility.h"
#include "ui/text_util.h"
#include "ui/wizard/wizard_style.h"

namespace sortwell::ui {

namespace {

// The first character of the word, a surrogate pair kept whole.
QString first_character(const QString& word)
{
    // An emoji such as U+1F534 takes two QChars, and left(1) would cut it to half a character. The
    // size check comes first because at(1) needs a second element.
    if (word.size() >= 2 && word.at(0).isHighSurrogate() && word.at(1).isLowSurrogate()) return word.left(2);
    return word.left(1);
}

}  // namespace

QString initials(const QString& name)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = name.split(blanks, Qt::SkipEmptyParts);
    QString out;
    // "Mary Ann Smith" gives "MA", "sam" gives "S", and a name of blanks only has no words, so the
    // loop doesn't run and the result is "?".
    for (qsizetype i = 0; i < words.size() && i < 2; ++i) out += first_character(words.at(i)).toUpper();
    return out.isEmpty() ? QStringLiteral("?") : out;
}

TeamMemberRow::TeamMemberRow(const QString& name, const QString& email, bool active, QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("teamMemberRow"));
    styled(this, "TeamRow");
    // A group named after the person, holding what the row says about them and their Remove.
    setAccessibleName(name);
    a11y::set_role(this, QAccessible::Grouping);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);

    auto* avatar = styled(plain_label(initials(name), QStringLiteral("teamAvatar")), "Avatar");
    // The style sheet rounds the avatar by 16px, half of this size of 32, which makes it a circle;
    // change the two together.
    avatar->setFixedSize(theme::wizard_avatar_size, theme::wizard_avatar_size);
    avatar->setAlignment(Qt::AlignCenter);
    layout->addWidget(avatar);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->addWidget(styled(plain_label(name, QStringLiteral("teamName")), "TeamName"));
    column->addWidget(styled(plain_label(email, QStringLiteral("teamEmail")), "TeamEmail"));
    layout->addLayout(column);
    layout->addStretch(1);

    auto* pill = styled(plain_label(active ? QStringLiteral("Active now") : QStringLiteral("Not active yet"),
                                    QStringLiteral("teamStatusPill")),
                        "StatusPillSmall");
    // Set before the row is first shown, so the style sheet sees it when the label is polished and
    // set_style_flag() isn't needed.
    if (!active) pill->setProperty("inactive", true);
    layout->addWidget(pill);

    remove_ = styled(new QPushButton(QStringLiteral("Remove")), "DangerButton");
    remove_->setObjectName(QStringLiteral("removeTeamMemberButton"));
    // Each row has a button reading "Remove", so the accessible name adds the person to tell them
    // apart.
    remove_->setAccessibleName(QStringLiteral("Remove ") + name);
    layout->addWidget(remove_);
    connect(remove_, &QPushButton::clicked, this, &TeamMemberRow::remove_requested);
}

}  // namespace sortwell::ui
