#pragma once
// The Special page: keyword rules that send matching mail to one person or share it in a
// rotation among a group, on the shared rule-list page. Marking a person "Special only" keeps
// them out of the general round robin and makes them Available in the same save.

#include <functional>
#include <optional>
#include <string>

#include <QFrame>
#include <QString>
#include <QWidget>

#include "control_panel/special_rules.h"
#include "ui/views/rule_list_page.h"

class QPushButton;

namespace sortwell::ui {

namespace components {
class ToggleSwitch;
}

// Two buttons, "Single person" and "Special Round Robin"; a click on the other one changes the
// value and reports it, a click on the current one reports nothing.
class SegmentedModeSwitch : public QWidget {
    Q_OBJECT

public:
    using OnChange = std::function<void(RouteMode)>;

    SegmentedModeSwitch(RouteMode value, OnChange on_change, QWidget* parent = nullptr);

    RouteMode value() const { return value_; }

private:
    void clicked(RouteMode mode);
    void restyle();

    RouteMode value_;
    OnChange on_change_;
    QPushButton* single_;
    QPushButton* round_robin_;
};

// One person of a round-robin rule: the include switch, the dot, the name, the state now, and
// the "Special only" switch, which is off and disabled while the person is not included.
class SpecialMemberRow : public QFrame {
    Q_OBJECT

public:
    struct Value {
        std::string id;
        bool included = false;
        bool special_only = false;  // included and marked
    };
    using OnChange = std::function<void(const SpecialMemberRow&)>;

    SpecialMemberRow(const std::string& id, const QString& name, const QString& dot, const QString& status,
                     bool included, bool special_only, OnChange on_change, QWidget* parent = nullptr);

    Value value() const;

private:
    void sync_special_only();

    std::string id_;
    OnChange on_change_;
    components::ToggleSwitch* include_;
    components::ToggleSwitch* special_only_;
};

class SpecialView : public RuleListPage {
    Q_OBJECT

public:
    explicit SpecialView(PageContext context, QWidget* parent = nullptr);

    static RuleListDescription description();

protected:
    void build_intro(QVBoxLayout* card) override;
    QString row_text(const RuleView& rule, std::size_t row) const override;
    ojson new_rule(const ConfigView& cfg) const override;
    ojson duplicate(const ConfigView& cfg, const ojson& rule) const override;
    void write_patch(ojson& doc, const rule_list::RuleRef& ref, const ojson& patch) const override;
    void build_fields(QVBoxLayout* details, std::size_t row) override;
    bool details_model_changed(std::size_t row) override;
    QString page_style() const override;

private:
    void build_single(QVBoxLayout* details, std::size_t row);
    void build_round_robin(QVBoxLayout* details, std::size_t row);

    // What the details on show were built from.
    std::optional<special_rules::Details> shown_;
};

}  // namespace sortwell::ui
