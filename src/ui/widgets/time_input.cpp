/*
 * Turns loosely typed times into "HH:MM" and applies that to a line edit. normalise_time_text does
 * all the reading: it unifies the separators, splits the text into hours and minutes, and leaves
 * the range check to format_time. The field uses it when a value is set, when editing finishes and
 * when the time is read, so the three agree on what counts as a time.
 */
#include "ui/widgets/time_input.h"

#include <QTimer>

#include "ui/theme.h"

namespace sortwell::ui {
namespace {

constexpr int MAX_VALUE = 1000;  // anything above this is out of range anyway

// The value of a non-empty run of ASCII digits, capped at MAX_VALUE; std::nullopt otherwise.
std::optional<int> digits_value(QStringView text)
{
    if (text.isEmpty()) return std::nullopt;
    int value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        // Capped at each step, so a long run of digits cannot overflow: "12345" goes 1, 12, 123,
        // 1000, 1000.
        value = std::min(MAX_VALUE, value * 10 + (c.unicode() - u'0'));
    }
    return value;
}

std::optional<QString> format_time(std::optional<int> hours, std::optional<int> minutes)
{
    if (!hours || !minutes) return std::nullopt;
    // The last hour is 23, so "24:00" is refused.
    if (*hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) return std::nullopt;
    return QStringLiteral("%1:%2").arg(*hours, 2, 10, QLatin1Char('0')).arg(*minutes, 2, 10, QLatin1Char('0'));
}

}  // namespace

std::optional<QString> normalise_time_text(const QString& text)
{
    QString s = text.trimmed();
    if (s.isEmpty()) return std::nullopt;
    // After these two steps "9.3" is "9:3" and "17 30" is "1730", which is read by its length
    // below.
    s.replace(u'.', u':');
    s.remove(u' ');

    if (s.contains(u':')) {
        const QStringList parts = s.split(u':');
        // Refuses "9:30:00". An empty side, as in ":30" or "9:", passes here and fails in
        // digits_value.
        if (parts.size() != 2) return std::nullopt;
        QString minutes = parts[1];
        // "9:3" means half past nine.
        if (minutes.size() == 1) minutes += u'0';
        return format_time(digits_value(parts[0]), digits_value(minutes));
    }

    if (!digits_value(s)) return std::nullopt;
    // Without a colon the number of digits decides: "9" is 09:00, "930" is 09:30, "123" is 01:23
    // and "1730" is 17:30.
    switch (s.size()) {
    case 1:
    case 2:
        return format_time(digits_value(s), 0);
    case 3:
        return format_time(digits_value(QStringView(s).left(1)), digits_value(QStringView(s).mid(1)));
    case 4:
        return format_time(digits_value(QStringView(s).left(2)), digits_value(QStringView(s).mid(2)));
    default:
        return std::nullopt;
    }
}

TimeInput::TimeInput(const QString& value, QWidget* parent) : QLineEdit(parent)
{
    setObjectName(QStringLiteral("timeInput"));
    setPlaceholderText(QStringLiteral("09:00"));
    setFixedWidth(theme::time_input_width);
    setMinimumHeight(theme::control_height);
    setAlignment(Qt::AlignCenter);
    setMaxLength(5);
    setStyleSheet(QStringLiteral("QLineEdit#timeInput { background: %1; border: 1px solid %2; border-radius: 8px; "
                                 "padding: 6px 8px; font-size: 14px; min-width: %4px; max-width: %4px; }"
                                 "QLineEdit#timeInput:focus { border: 1px solid %3; background: %1; }")
                      .arg(theme::white, theme::border, theme::accent_light,
                           QString::number(theme::time_input_width)));
    set_time(value);
    connect(this, &QLineEdit::editingFinished, this, &TimeInput::normalise);
}

void TimeInput::set_time(const QString& text)
{
    setText(normalise_time_text(text).value_or(QStringLiteral("09:00")));
}

// Reads the text afresh, so "930" yields "09:30" even before the field has rewritten it.
QString TimeInput::time_text() const
{
    return normalise_time_text(text()).value_or(QString());
}

void TimeInput::normalise()
{
    if (auto normal = normalise_time_text(text())) {
        // Text already in normal form is left alone, because setText would move the cursor and
        // clear the undo history.
        if (*normal != text()) setText(*normal);
    }
}

void TimeInput::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    // Deferred: the mouse press that gave the focus would otherwise place the cursor and
    // drop the selection.
    QTimer::singleShot(0, this, &QLineEdit::selectAll);
}

}  // namespace sortwell::ui
