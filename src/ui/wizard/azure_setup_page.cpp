/*
 * Builds the wizard page that guides the user through an app registration in Microsoft Entra and
 * collects the two IDs it yields. The constructor lays out two cards, one with the steps and one
 * with the inputs. Entering the page fills the inputs from the wizard's shared data, and
 * validate_page copies them back once both have passed its checks. The shared data therefore holds
 * accepted values while the inputs hold what is still being edited.
 */
#include "ui/wizard/azure_setup_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/accessibility.h"
#include "ui/text_util.h"
#include "ui/wizard/wizard_style.h"

namespace sortwell::ui {

namespace {

// Shows the 8-4-4-4-12 grouping of a GUID. A placeholder is not part of the input's text, so an
// untouched field still reads as empty and is caught by the first check in validate_page.
const QString GUID_PLACEHOLDER = QStringLiteral("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");

// The steps are one hand-laid string: numbers, indents and blank lines are typed in, so a step
// added in the middle means renumbering those after it. The two ID names here match the labels of
// the second card.
QString instructions()
{
    return QStringLiteral(
        "1. In the left-hand menu, click App registrations.\n"
        "2. Click New registration.\n"
        "3. Name it Sortwell for consistency.\n"
        "4. Under Supported account types, choose the single tenant only option.\n"
        "5. Leave Redirect URI blank.\n"
        "6. Click Register.\n"
        "\n"
        "7. On the Overview page, copy:\n"
        "   • Application (client) ID\n"
        "   • Directory (tenant) ID\n"
        "   These are the two values you’ll paste below.\n"
        "\n"
        "8. Click API permissions.\n"
        "9. Click Add a permission.\n"
        "10. Click Microsoft Graph.\n"
        "11. Click Delegated permissions.\n"
        "12. Add:\n"
        "   • User.Read\n"
        "   • Mail.ReadWrite\n"
        "   • Mail.ReadWrite.Shared\n"
        "   • Mail.Send\n"
        "   • Mail.Send.Shared\n"
        "13. Click Grant admin consent for Sortwell.\n"
        "14. Click Authentication.\n"
        "15. Click the Settings tab.\n"
        "16. Set Allow public client flows to Yes.\n"
        "17. Save.\n");
}

QLabel* styled_label(const QString& text, const char* style_name)
{
    return styled(plain_label(text, QString()), style_name);
}

}  // namespace

AzureSetupPage::AzureSetupPage(WizardContext& context, QWidget* parent)
    : WizardPage(context, QStringLiteral("Connect Sortwell to Azure"),
                 QStringLiteral("Follow these steps in Microsoft Entra, then paste the two IDs below."), parent)
{
    QVBoxLayout* setup = add_card(10);
    setup->addWidget(styled_label(QStringLiteral("Set up your Microsoft connection"), "SectionLabel"));
    auto* open_entra = new QPushButton(QStringLiteral("Open Microsoft Entra"));
    open_entra->setObjectName(QStringLiteral("openEntraButton"));
    setup->addWidget(open_entra, 0, Qt::AlignLeft);
    // Inside the constructor the plain name context means the parameter, which the lambda does not
    // capture, so this->context() is needed to reach the accessor. When open_url is unset the
    // click does nothing.
    connect(open_entra, &QPushButton::clicked, this, [this] {
        if (this->context().open_url) this->context().open_url(ENTRA_APP_REGISTRATIONS_URL);
    });
    auto* steps = plain_label(instructions(), QStringLiteral("entraInstructions"));
    steps->setWordWrap(true);
    steps->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setup->addWidget(steps);
    setup->addWidget(
        styled_label(QStringLiteral("This only needs to be set up once for your organisation."), "MutedLabel"));

    QVBoxLayout* ids = add_card(12);
    ids->addWidget(styled_label(QStringLiteral("Paste the IDs from the Overview page"), "SectionLabel"));
    QLabel* client_label = styled_label(QStringLiteral("Application (client) ID — paste here"), "SectionLabel");
    ids->addWidget(client_label);
    client_id_ = new QLineEdit;
    client_id_->setObjectName(QStringLiteral("clientIdInput"));
    client_id_->setPlaceholderText(GUID_PLACEHOLDER);
    ids->addWidget(client_id_);
    QLabel* client_hint =
        styled_label(QStringLiteral("Copy this from the Overview page → then paste it here."), "MutedLabel");
    ids->addWidget(client_hint);
    // The hint's text is read back from its label, so the wording passed on with the field cannot
    // drift from the wording on screen.
    a11y::label_field(client_label, client_id_, client_hint->text());
    QLabel* tenant_label = styled_label(QStringLiteral("Directory (tenant) ID — paste here"), "SectionLabel");
    ids->addWidget(tenant_label);
    tenant_id_ = new QLineEdit;
    tenant_id_->setObjectName(QStringLiteral("tenantIdInput"));
    tenant_id_->setPlaceholderText(GUID_PLACEHOLDER);
    ids->addWidget(tenant_id_);
    QLabel* tenant_hint = styled_label(
        QStringLiteral("Copy this from the same page → then paste it here before clicking Next."), "MutedLabel");
    ids->addWidget(tenant_hint);
    a11y::label_field(tenant_label, tenant_id_, tenant_hint->text());
    ids->addWidget(styled_label(QStringLiteral("If you choose a shared inbox later, the Microsoft user you sign in "
                                               "with must already have access to it in Outlook."),
                                "MutedLabel"));
}

// Overwrites both inputs, so text that validate_page did not accept is lost when the page is
// entered again.
void AzureSetupPage::on_enter()
{
    client_id_->setText(qstr(context().data.azure_client_id));
    tenant_id_->setText(qstr(context().data.azure_tenant_id));
}

// The checks stop at the first failure, so the user sees one box at a time. With a malformed
// client ID and an empty tenant ID, the box asks for both values and the GUID checks are not
// reached.
bool AzureSetupPage::validate_page()
{
    // Trimming drops spaces or a line break picked up while copying. The trimmed copies are what
    // is checked and stored; the inputs keep the text as typed.
    const std::string client = client_id_->text().trimmed().toStdString();
    const std::string tenant = tenant_id_->text().trimmed().toStdString();
    if (client.empty() || tenant.empty()) {
        warn(QStringLiteral("Azure details required"),
             QStringLiteral("Please enter both the Application (client) ID and Directory (tenant) ID."));
        return false;
    }
    if (!wizard::is_guid(client)) {
        warn(QStringLiteral("Invalid Client ID"), QStringLiteral("Application (client) ID must be a valid GUID."));
        return false;
    }
    if (!wizard::is_guid(tenant)) {
        warn(QStringLiteral("Invalid Tenant ID"), QStringLiteral("Directory (tenant) ID must be a valid GUID."));
        return false;
    }
    // Stored only after both IDs have passed, so a rejected page never leaves a new client ID
    // beside an old tenant ID.
    context().data.azure_client_id = client;
    context().data.azure_tenant_id = tenant;
    return true;
}

}  // namespace sortwell::ui
