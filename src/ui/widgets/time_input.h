#pragma once
// A time-of-day field that accepts loose typing ("930", "9.3", "17 30") and settles on "HH:MM".

#include <optional>

#include <QLineEdit>
#include <QString>

namespace sortwell::ui {

// "HH:MM" for a text that reads as a time of day, std::nullopt otherwise.
std::optional<QString> normalise_time_text(const QString& text);

class TimeInput : public QLineEdit {
    Q_OBJECT

public:
    explicit TimeInput(const QString& value = QStringLiteral("09:00"), QWidget* parent = nullptr);

    // Shows the normalised text, or "09:00" when the text is not a time.
    void set_time(const QString& text);
    // The normalised current text, or empty when it is not a time.
    QString time_text() const;
    // Rewrites a valid entry in its normal form; an invalid one stays as typed.
    void normalise();

protected:
    void focusInEvent(QFocusEvent* event) override;
};

}  // namespace sortwell::ui
