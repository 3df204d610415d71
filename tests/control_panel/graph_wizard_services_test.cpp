// The setup wizard's production services against a stand-in identity platform and Graph: the
// device-code sign-in (saved for the engine, declined, given up while waiting), the silent
// renewal before Finish, the checks' texts, and starting the control panel proper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <stop_token>
#include <thread>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "control_panel/graph_wizard_services.h"
#include "control_panel/wizard_config.h"
#include "core/clock.h"
#include "graph/data_protector.h"
#include "graph/graph_auth.h"
#include "graph/sign_in_client.h"
#include "support/fake_graph.h"
#include "support/fake_identity.h"
#include "support/pass_through_protector.h"
#include "support/scoped_env.h"
#include "support/setup_error.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using namespace sortwell;
using namespace sortwell::testing;
using sortwell::wizard::GraphWizardServices;
using sortwell::wizard::SignInCancelled;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

constexpr double T0 = 1'700'000'000;
// Compared as one exact string, order included, with both the device-code request and the wizard's
// later renewal.
constexpr const char* WIZARD_REQUEST =
    "User.Read Mail.ReadWrite Mail.ReadWrite.Shared Mail.Send Mail.Send.Shared offline_access openid profile";

// Tokens granted for everything the wizard asks.
FakeResponse granted(const std::string& access_token = "at-1")
{
    // Only the access token and scope are set. The rest, such as the refresh token the first test
    // sees as "rt-1", comes from the defaults of TokenAnswer.
    TokenAnswer answer;
    answer.access_token = access_token;
    answer.scope = "User.Read Mail.ReadWrite Mail.ReadWrite.Shared Mail.Send Mail.Send.Shared";
    return FakeIdentity::tokens(answer);
}

// The order of the members matters. The identity fake must exist before its host goes into the
// environment, and the data folder, clock and protector are in place before the services are
// constructed. Destruction runs the other way, so the services go first.
class WizardServicesTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv data_dir{"SORTWELL_DATA_DIR", dir.path().string()};
    FakeIdentity idp;
    ScopedEnv authority{"SORTWELL_AUTHORITY_HOST", idp.host()};
    FakeGraph graph{"office@contoso.example"};
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(T0, local_from_unix(T0));
    ScopedClock scoped_clock{clock};
    // Whatever path is asked for, a new PassThroughProtector is handed out for it.
    graph::ScopedDataProtectorFactory protector{
        [](const std::filesystem::path&) { return std::make_unique<PassThroughProtector>(); }};
    GraphWizardServices services;

    // Waits of the device-code poll pass on the fixed clock at once.
    std::unique_ptr<graph::ScopedSignInSleep> instant_polls()
    {
        // Each wait of s seconds moves the clock by s instead of sleeping, so time limits measured
        // on that clock still advance. The caller keeps the returned object in a local for as long
        // as it wants this.
        return std::make_unique<graph::ScopedSignInSleep>([this](double s) { clock->advance(s); });
    }

    // Runs both halves in their required order, since finish_sign_in continues the flow that
    // start_sign_in opened. The blank put before the client id must be trimmed: the first test
    // checks that the request carries the bare id. Each call needs its token answers queued
    // beforehand.
    wizard::SignedIn sign_in(std::stop_token stop = {})
    {
        const wizard::DeviceCode code = services.start_sign_in(std::string(" ") + TEST_CLIENT, TEST_TENANT);
        EXPECT_EQ(code.user_code, "ABCD-EFGH");
        EXPECT_EQ(code.verification_uri, "https://microsoft.com/devicelogin");
        return services.finish_sign_in(stop);
    }

    // Loads the cache afresh on each call instead of asking the services. A kind that is absent
    // gives an empty object, so empty() means nothing of that kind was stored.
    ojson cache_kind(std::string_view kind) { return graph::auth::load_cache().state().value(std::string(kind), ojson::object()); }
};

}  // namespace

TEST_F(WizardServicesTest, SignInSavesTheTokensSoTheEngineStartsWithoutAnother)
{
    auto polls = instant_polls();
    // The first poll is told to wait, which must lead to another poll and not to an error. The
    // second gets the tokens.
    idp.queue_token_answer(FakeIdentity::oauth_error("authorization_pending", "Waiting for the user."));
    idp.queue_token_answer(granted());

    const wizard::SignedIn signed_in = sign_in();
    EXPECT_EQ(signed_in.email, "office@contoso.example");
    EXPECT_EQ(signed_in.access_token, "at-1");
    ASSERT_EQ(idp.device_code_requests().size(), 1u);
    EXPECT_EQ(form_fields(idp.device_code_requests()[0])["scope"], WIZARD_REQUEST);
    EXPECT_EQ(form_fields(idp.device_code_requests()[0])["client_id"], TEST_CLIENT);
    // The last request to Graph already carried the new token, which is how the address was looked
    // up.
    EXPECT_EQ(graph.server().last_request().header("Authorization"), "Bearer at-1");

    // The engine, with the configuration the wizard writes, renews silently through the refresh
    // token once the wizard's access token has expired.
    write_file(dir / "config.json", ojson({{"azure", {{"client_id", TEST_CLIENT}, {"tenant_id", TEST_TENANT}}}}).dump());
    clock->advance(2 * 3600);
    TokenAnswer renewed;
    renewed.access_token = "at-engine";
    idp.queue_token_answer(FakeIdentity::tokens(renewed));

    EXPECT_EQ(graph::auth::get_access_token(), "at-engine");
    // Still the one device-code request from the wizard, so the renewal did not ask the user
    // again.
    EXPECT_EQ(idp.device_code_requests().size(), 1u);
    const auto fields = form_fields(idp.token_requests().back());
    EXPECT_EQ(fields.at("grant_type"), "refresh_token");
    EXPECT_EQ(fields.at("refresh_token"), "rt-1");
    // The engine asks for a different scope than WIZARD_REQUEST, yet uses the refresh token the
    // wizard obtained.
    EXPECT_THAT(fields.at("scope"), StartsWith("https://graph.microsoft.com/.default"));
}

TEST_F(WizardServicesTest, AddressIsMailElsePrincipalName)
{
    auto polls = instant_polls();
    // A mail value of null has to count as missing, not as an address.
    graph.set_me({{"mail", nullptr}, {"userPrincipalName", "dana@contoso.onmicrosoft.com"}});
    idp.queue_token_answer(granted());
    EXPECT_EQ(sign_in().email, "dana@contoso.onmicrosoft.com");

    // With neither field present the sign-in still succeeds and the address is empty. A queued
    // answer serves one poll, so this second sign-in needs its own.
    graph.set_me({{"id", "no-address"}});
    idp.queue_token_answer(granted());
    EXPECT_EQ(sign_in().email, "");
}

TEST_F(WizardServicesTest, SignInFailuresGiveTheTextToShow)
{
    auto polls = instant_polls();
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        // How the wizard tells it apart: "refused" (no token: its "Login failed"), "no user
        // info" (its "Error" box) or "" (its "Microsoft sign-in failed").
        std::string kind;
    };
    // The platform's description is shown when there is one, otherwise the bare error code. The
    // row that makes /me fail comes last because that answer stays in force for the rest of the
    // test.
    const std::vector<Row> rows = {
        {"declined",
         [&] { idp.queue_token_answer(FakeIdentity::oauth_error("authorization_declined", "AADSTS70000: The user declined.")); },
         "AADSTS70000: The user declined.", "refused"},
        {"declined without description",
         [&] { idp.queue_token_answer(FakeResponse::json(400, R"({"error":"authorization_declined"})")); },
         "authorization_declined", "refused"},
        {"me unreadable",
         [&] {
             idp.queue_token_answer(granted());
             graph.always("GET", "/me", FakeResponse(403, "{}"));
         },
         "Failed to fetch signed-in user info.", "no user info"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        std::string kind;
        // The inner handlers only note the type of the exception. The bare throw passes the same
        // exception on, so setup_error_of can still read its text.
        EXPECT_EQ(setup_error_of([&] {
                      try {
                          sign_in();
                      } catch (const wizard::SignInRefused&) {
                          kind = "refused";
                          throw;
                      } catch (const wizard::UserInfoUnavailable&) {
                          kind = "no user info";
                          throw;
                      }
                  }),
                  row.error);
        // The kind stays empty if neither of the two types was thrown, so an unexpected type fails
        // here even when the text is right.
        EXPECT_EQ(kind, row.kind);
    }
}

TEST_F(WizardServicesTest, AFlowWithoutAUserCodeIsRefused)
{
    idp.set_device_code_answer(FakeIdentity::oauth_error("invalid_client", "AADSTS700016: Application not found."));
    EXPECT_EQ(setup_error_of([&] { services.start_sign_in(TEST_CLIENT, TEST_TENANT); }), "Failed to create device flow.");
    // Finishing after a failed start repeats the same error, so no half-open flow is left to wait
    // on.
    EXPECT_EQ(setup_error_of([&] { services.finish_sign_in({}); }), "Failed to create device flow.");
}

// Whether a thread of this process is blocked in the kernel (state S: a wait, a sleep).
static bool asleep(pid_t thread_id)
{
    // A thread that has already ended has no such entry. The text is then empty and the answer is
    // false.
    std::ifstream in("/proc/self/task/" + std::to_string(thread_id) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searched from the end because a thread name may itself contain a parenthesis. In "12 (a) b)
    // S 1" the last one is at index 8 and the state at index 10.
    auto close = stat.rfind(')');  // "tid (name) state ..."
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// The sign-in's wait on a thread of its own, as the wizard runs it; `outcome` says how it ended.
// `thread_id`, when given, receives the thread's kernel id before the wait begins.
template <class Services>
std::thread finish_in_background_of(Services& services, std::stop_source& stop, std::string& outcome,
                                    std::atomic<pid_t>* thread_id = nullptr)
{
    // Everything is captured by reference, so the services, the stop source and the outcome must
    // outlive the thread. Read the outcome only after join().
    return std::thread([&services, &stop, &outcome, thread_id] {
        // The entries under /proc are named by the kernel's thread id, which std::thread::id does
        // not provide.
        if (thread_id) *thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
            services.finish_sign_in(stop.get_token());
            outcome = "signed in";
        } catch (const SignInCancelled&) {
            outcome = "cancelled";
        } catch (const std::exception& e) {
            outcome = e.what();
        }
    });
}

TEST_F(WizardServicesTest, ClosingTheWizardEndsTheWaitAndStoresNothing)
{
    // An hour between polls: only a wait that wakes on the stop request ends in time.
    idp.set_device_code_answer(FakeIdentity::device_code_answer("ABCD-EFGH", "dc", 3600, 7200));
    // These tokens are there to be taken: if the wait ended in a poll instead of a cancel, the
    // sign-in would succeed and the checks below would fail.
    idp.queue_token_answer(granted());
    // No instant_polls() in this test, because the hour would then pass at once and there would be
    // no wait to interrupt.
    services.start_sign_in(TEST_CLIENT, TEST_TENANT);

    std::stop_source stop;
    std::string outcome;
    // Zero stands for a thread that has not reported yet; no thread has that id.
    std::atomic<pid_t> waiter{0};
    std::thread waiting = finish_in_background_of(services, stop, outcome, &waiter);
    // The stop must find the sign-in asleep in its wait, not arrive before the wait began.
    EXPECT_TRUE(wait_until([&] { return waiter != 0 && asleep(waiter); }, 30s));
    stop.request_stop();
    waiting.join();

    EXPECT_EQ(outcome, "cancelled");
    EXPECT_TRUE(idp.token_requests().empty());
    EXPECT_TRUE(cache_kind("AccessToken").empty());
}

TEST_F(WizardServicesTest, TokensArrivingAfterTheWizardClosedAreNotStored)
{
    idp.set_device_code_answer(FakeIdentity::device_code_answer("ABCD-EFGH", "dc", 1, 900));
    // The answer grants everything, so only the stop request can keep its tokens out of the cache.
    FakeResponse late = granted();
    late.delay = std::chrono::milliseconds(30'000);  // cut short when the fake stops
    idp.queue_token_answer(late);
    services.start_sign_in(TEST_CLIENT, TEST_TENANT);

    std::stop_source stop;
    std::string outcome;
    std::thread waiting = finish_in_background_of(services, stop, outcome);
    // Once the fake has recorded the token request, the poll is known to be in flight, and the
    // stop falls between question and answer.
    EXPECT_TRUE(wait_until([&] { return !idp.token_requests().empty(); }, 30s));
    stop.request_stop();
    idp.server().stop();  // the poll in flight gets its answer now
    waiting.join();

    EXPECT_EQ(outcome, "cancelled");
    EXPECT_TRUE(cache_kind("AccessToken").empty());
    // Checked as well as the access token, since a refresh token left behind would be enough to
    // renew silently later.
    EXPECT_TRUE(cache_kind("RefreshToken").empty());
}

TEST_F(WizardServicesTest, RefreshTakesAFreshTokenForTheSignedInAccount)
{
    // Before any sign-in there is no account to renew for, and the caller gets a text it can show.
    EXPECT_EQ(setup_error_of([&] { services.refresh_access_token(); }), "Please sign in to Microsoft before continuing.");

    auto polls = instant_polls();
    idp.queue_token_answer(granted());
    sign_in();
    // Still valid: the cached token, no request.
    const std::size_t before = idp.token_requests().size();
    EXPECT_EQ(services.refresh_access_token(), "at-1");
    EXPECT_EQ(idp.token_requests().size(), before);

    // Two hours are past the life of the first token, so the cached one no longer serves and the
    // refresh token is used.
    clock->advance(2 * 3600);
    idp.queue_token_answer(granted("at-2"));
    EXPECT_EQ(services.refresh_access_token(), "at-2");
    const auto fields = form_fields(idp.token_requests().back());
    EXPECT_EQ(fields.at("grant_type"), "refresh_token");
    EXPECT_EQ(fields.at("scope"), WIZARD_REQUEST);

    // The second token has to expire too. Otherwise the cache would answer and the queued refusal
    // would never be reached.
    clock->advance(2 * 3600);
    idp.queue_token_answer(FakeIdentity::oauth_error("invalid_grant", "AADSTS70043: The refresh token has expired."));
    EXPECT_EQ(setup_error_of([&] { services.refresh_access_token(); }), "AADSTS70043: The refresh token has expired.");
}

TEST_F(WizardServicesTest, ChecksFailWithTheTextToShow)
{
    graph.set_send_refused(true);
    EXPECT_THAT(setup_error_of([&] { services.validate_send_permission("tok", graph.mailbox()); }),
                StartsWith("Sortwell can read office@contoso.example, but Microsoft has not allowed"));
    // A mailbox of blanks counts as none chosen.
    EXPECT_EQ(setup_error_of([&] { services.ensure_allocated_folder("tok", " "); }), "No inbox was selected.");

    // Starting without any child folder means the one counted below is the one this call created.
    graph.set_child_folders(ojson::array());
    services.ensure_allocated_folder("tok", graph.mailbox());
    EXPECT_EQ(graph.child_folders().size(), 1u);
    // An ASSERT, since the next line indexes the first element.
    ASSERT_EQ(services.get_mailboxes("tok").size(), 1u);
    EXPECT_EQ(services.get_mailboxes("tok")[0].email, "office@contoso.example");
}

TEST(WizardLaunch, AProgramThatCannotStartIsReported)
{
    TempDir dir;
    // Only the start of the message is fixed; what follows the blank line is left open.
    EXPECT_THAT(setup_error_of([&] { GraphWizardServices(dir / "missing").launch_main_ui(); }),
                StartsWith("Sortwell could not start the control panel.\n\n"));
}
