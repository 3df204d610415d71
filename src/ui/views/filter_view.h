#pragma once
// The Filter page: rules that keep mail out of the sharing-out (junk, remittances, mailers) by
// its phrases, give it a subject prefix and may forward it. Built on the shared rule-list page;
// this file holds only the filter rule's texts and fields.

#include <optional>
#include <string>
#include <vector>

#include "ui/views/rule_list_page.h"

class QLabel;

namespace sortwell::ui {

class FilterView : public RuleListPage {
    Q_OBJECT

public:
    explicit FilterView(PageContext context, QWidget* parent = nullptr);

    static RuleListDescription description();

protected:
    void build_intro(QVBoxLayout* card) override;
    QString row_text(const RuleView& rule, std::size_t row) const override;
    ojson new_rule(const ConfigView& cfg) const override;
    QString status_text(const RuleView& rule) const override;
    bool name_editable(const RuleView& rule) const override;
    void build_fields(QVBoxLayout* details, std::size_t row) override;
    bool details_model_changed(std::size_t row) override;
    QString page_style() const override;

private:
    // What the details show of a rule.
    struct Shown {
        bool enabled = true;
        std::vector<std::string> phrases;
        std::string prefix;
        std::vector<std::string> forward_to;
        bool operator==(const Shown&) const = default;
    };
    Shown shown_of(std::size_t row) const;

    std::optional<Shown> shown_;
};

}  // namespace sortwell::ui
