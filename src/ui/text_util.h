#pragma once
// Text between the panel's plain C++ (UTF-8 std::string) and Qt, and the plain-text label every
// view uses for words typed by a user or read from a document.

#include <string>
#include <string_view>
#include <vector>

#include <QLabel>
#include <QString>
#include <QStringList>

namespace sortwell::ui {

inline QString qstr(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QStringList qstrings(const std::vector<std::string>& items)
{
    QStringList out;
    out.reserve(static_cast<qsizetype>(items.size()));
    for (const auto& i : items) out << qstr(i);
    return out;
}

inline std::vector<std::string> std_strings(const QStringList& items)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    for (const auto& i : items) out.push_back(i.toStdString());
    return out;
}

// A label that never reads its text as rich text.
inline QLabel* plain_label(const QString& text, const QString& object_name)
{
    auto* label = new QLabel(text);
    label->setObjectName(object_name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace sortwell::ui
