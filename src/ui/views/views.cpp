/*
 * Connects the settings pages to the main window by registering one factory per page name. When a
 * factory runs, it builds a fresh PageContext from the window and creates the page under the
 * window's page area. The context is the pages' route to saving, toasts and the current
 * configuration.
 */
#include "ui/views/views.h"

#include "control_panel/diagnostics_export.h"
#include "core/paths.h"
#include "ui/main_window.h"
#include "ui/views/account_view.h"
#include "ui/views/options_view.h"
#include "ui/views/page_context.h"
#include "ui/views/filter_view.h"
#include "ui/views/people_view.h"
#include "ui/views/special_view.h"
#include "ui/views/sticky_view.h"

namespace sortwell::ui {

namespace {

PageContext context_of(MainWindow& window)
{
    PageContext context;
    context.apply_change = window.apply_change_fn();
    context.toast = window.toast_fn();
    // Looks the configuration up at each call, so a page sees later changes too. The written
    // return type matters: without it the lambda would return a copy. The window is held by
    // reference and must outlive the context.
    context.config = [&window]() -> const ojson& { return window.cfg(); };
    return context;
}

}  // namespace

AccountServices account_services()
{
    AccountServices services;
    // The data directory and the variant are looked up when an export runs, not when the services
    // are put together.
    services.export_diagnostics = [] {
        return diagnostics::export_to_exports_dir(data_dir(), diagnostics::default_variant());
    };
    return services;
}

// Registering creates no page. The factories hold the window by reference, so they must not be
// called after it is gone.
void install_production_views(MainWindow& window)
{
    // Each page is built inside the window's page area, so it is styled once.
    window.set_view_factory(QStringLiteral("People"),
                            [&window] { return new PeopleView(context_of(window), window.page_parent()); });
    window.set_view_factory(QStringLiteral("Filter"),
                            [&window] { return new FilterView(context_of(window), window.page_parent()); });
    window.set_view_factory(QStringLiteral("Sticky"),
                            [&window] { return new StickyView(context_of(window), window.page_parent()); });
    window.set_view_factory(QStringLiteral("Special"),
                            [&window] { return new SpecialView(context_of(window), window.page_parent()); });
    window.set_view_factory(QStringLiteral("Options"),
                            [&window] { return new OptionsView(context_of(window), window.page_parent()); });
    window.set_view_factory(QStringLiteral("Account"), [&window] {
        return new AccountView(context_of(window), account_services(), window.page_parent());
    });
}

}  // namespace sortwell::ui
