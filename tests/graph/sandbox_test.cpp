// sortwell-sandbox, the local stand-in for Microsoft Graph and the identity platform, driven as a
// real process over HTTP: the request shapes and status codes the engine and the setup wizard
// rely on, sign-in, and the fault injection that engine tests use.

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>


#include <gtest/gtest.h>

#include "net/http_client.h"
#include <httplib.h>

#include "core/json_util.h"
#include "graph/sign_in_client.h"
#include "graph/token_cache.h"
#include "support/fake_identity.h"
#include "support/sandbox_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using sortwell::ojson;
using sortwell::net::url_encode_component;
using sortwell::testing::ProcessResult;
using sortwell::testing::program_path;
using sortwell::testing::run_program;
using sortwell::testing::SandboxProcess;
using sortwell::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* OFFICE = "office@shop.example";
constexpr const char* AMY = "amy@shop.example";
constexpr const char* TENANT = "3b9d2c1a-5e6f-4a70-8b91-c2d3e4f5a6b7";
constexpr const char* CLIENT = "5f0e1d2c-3b4a-4958-8776-a5b4c3d2e1f0";
// The list leaves out parentFolderId on purpose for the listing test, which checks that a property
// not asked for does not come back. Adding it here would break that check.
constexpr const char* INBOX_SELECT =
    "id,subject,from,toRecipients,ccRecipients,conversationId,internetMessageId,receivedDateTime,isRead,body,bodyPreview";

// Decodes the base64url text used in id_token and client_info. The two URL-safe characters are
// mapped back to plain base64 and the padding is restored, then the characters are read six bits
// at a time. The callers parse the result as JSON at once.
std::string base64url_decode(std::string s)
{
    for (char& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (s.size() % 4) s += '=';
    std::string out;
    // The count of pending bits starts at -8 so that it reaches zero or more only when a whole
    // byte is ready. Over four characters it goes -2, 4, 2, 0, and a byte is taken with a shift of
    // 4, then 2, then 0, which makes three bytes from four characters.
    int val = 0, bits = -8;
    for (char c : s) {
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        auto p = alphabet.find(c);
        // The padding character is not in the alphabet, so the first "=" ends the loop. Any other
        // foreign character ends it too, and the caller then gets the part decoded so far.
        if (p == std::string::npos) break;
        val = (val << 6) + static_cast<int>(p);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

// A small shared inbox: three messages (one with a file and an item attachment, one already
// read), an "Allocated" folder, a team member and the signed-in manager.
ojson test_seed()
{
    // Many tests count on these exact contents: three inbox messages, two attachments on "Leaking
    // tap", none on "Old thanks", one child folder for the office and none for Amy. The entries
    // also vary in form, with a sender given as a bare address or an object and a body given as a
    // string or an object, so that starting the sandbox exercises each form. Change an entry only
    // together with the tests that name it.
    return ojson::parse(R"({
      "signed_in_user": {"displayName": "Dana Manager", "mail": "dana@shop.example"},
      "mailboxes": [
        {"address": "office@shop.example", "displayName": "Shop Office", "folders": ["Allocated"],
         "inbox": [
           {"subject": "Leaking tap", "from": "jo@customer.example", "toRecipients": ["office@shop.example"],
            "body": {"contentType": "text", "content": "Hello,\nthe kitchen tap leaks."},
            "receivedDateTime": "2026-12-15T09:00:00Z",
            "attachments": [
              {"name": "tap.jpg", "contentType": "image/jpeg", "contentBytes": "/9j/4AAQSkZJRg=="},
              {"@odata.type": "#microsoft.graph.itemAttachment", "name": "Earlier mail", "contentType": null}
            ]},
           {"subject": "Old thanks", "from": "sam@customer.example", "isRead": true,
            "body": "Thanks for last week.", "receivedDateTime": "2026-12-15T10:00:00Z"},
           {"subject": "Boiler quote", "from": {"emailAddress": {"name": "Kim Lee", "address": "kim@customer.example"}},
            "ccRecipients": ["amy@shop.example"],
            "body": {"contentType": "html", "content": "<html><body><p>Quote for a <b>new</b>&nbsp;boiler?</p></body></html>"},
            "receivedDateTime": "2026-12-15T11:00:00+01:00"}
         ]},
        {"address": "amy@shop.example", "displayName": "Amy Team"}
      ]
    })");
}

// A POST the sandbox must refuse, and the error code it answers with (null: any).
struct RefusedPost {
    const char* name;
    std::string path;
    // A null body is sent as empty text, while an empty object is sent as "{}". The sandbox can
    // answer these differently, so a row has to choose the one it means.
    ojson body;
    int status;
    const char* code;
};

// Each test gets a sandbox process of its own with a fresh seed in its own temporary directory,
// and is signed in before its body runs. Tests can therefore move, send and patch messages without
// affecting each other. The helpers build on call(), which adds the token and turns any outcome
// into an Answer.
class SandboxTest : public ::testing::Test {
protected:
    // Posts each row in order against the same sandbox and goes on after a mismatch, so one run
    // shows all failing rows. The trace puts the row's name into the failure text. Rows share
    // state, so a row that is accepted by mistake can affect what later checks see.
    void expect_refused(const std::vector<RefusedPost>& rows)
    {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            Answer a = call("POST", row.path, row.body);
            EXPECT_EQ(a.status, row.status) << a.body;
            if (row.code) {
                EXPECT_EQ(a.json()["error"]["code"], row.code) << a.body;
            }
        }
    }

    // The order matters: the port is known only once the process has been started, the client
    // needs the port, and signing in needs the client. A fatal assertion in SetUp keeps the test
    // body from running, so tests can take a live port and a token for granted.
    void SetUp() override
    {
        sandbox_ = std::make_unique<SandboxProcess>(dir_.path(), test_seed());
        ASSERT_GT(sandbox_->port(), 0);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", sandbox_->port());
        client_->set_read_timeout(std::chrono::seconds(30));
        token_ = sign_in();
        ASSERT_FALSE(token_.empty());
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(sandbox_->port()); }

    // Device-code sign-in; the access token.
    std::string sign_in()
    {
        auto dc = client_->Post("/" + std::string(TENANT) + "/oauth2/v2.0/devicecode",
                                "client_id=" + std::string(CLIENT) + "&scope=User.Read%20offline_access",
                                "application/x-www-form-urlencoded");
        if (!dc || dc->status != 200) return {};
        ojson flow = ojson::parse(dc->body);
        // The grant type is the URN from the device flow standard, written already percent-encoded
        // because the form body is assembled by hand. The device code comes from the server, so it
        // has to be escaped before it is joined on.
        auto tok = client_->Post("/" + std::string(TENANT) + "/oauth2/v2.0/token",
                                 "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id="
                                     + std::string(CLIENT) + "&device_code=" + url_encode_component(flow["device_code"].get<std::string>()),
                                 "application/x-www-form-urlencoded");
        if (!tok || tok->status != 200) return {};
        return ojson::parse(tok->body)["access_token"].get<std::string>();
    }

    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

    struct Answer {
        // Zero stands for a request that got no HTTP response at all, such as a refused connection
        // or a timeout. It equals no real status code, so any status check fails on it.
        int status = 0;
        std::string body;
        // Parsing is told not to throw, so a body that is empty or not JSON gives a discarded
        // value. That value is not an object, and looking up a key in it as the tests do raises a
        // type error. Check the status first with a fatal assertion where the body may not be
        // JSON.
        ojson json() const { return ojson::parse(body, nullptr, false); }
    };

    // Sends one request and returns its status and body. GET and DELETE ignore the body argument,
    // and an unknown method records a test failure and returns status 0.
    Answer call(const std::string& method, const std::string& path, const ojson& body = nullptr,
                httplib::Headers headers = {})
    {
        // An empty header set means "signed in as usual". A caller that passes any header gets
        // exactly those headers and no token, which is why some tests send a dummy one such as
        // X-None or X, and why a test adding If-Match must repeat the Authorization header.
        if (headers.empty()) headers = auth();
        std::string text = body.is_null() ? "" : body.dump();
        auto answer = [](const httplib::Result& r) { return r ? Answer{r->status, r->body} : Answer{}; };
        if (method == "GET") return answer(client_->Get(path.c_str(), headers));
        if (method == "POST") return answer(client_->Post(path.c_str(), headers, text, "application/json"));
        if (method == "PATCH") return answer(client_->Patch(path.c_str(), headers, text, "application/json"));
        if (method == "DELETE") return answer(client_->Delete(path.c_str(), headers));
        ADD_FAILURE() << "no such method " << method;
        return {};
    }

    static std::string user(const std::string& mailbox) { return "/v1.0/users/" + url_encode_component(mailbox); }

    // Lists a mailbox's inbox and returns the whole answer, so callers pick out "value"
    // themselves. The default asks for up to 100 messages, far more than a test creates, so that
    // no message is left for a further page.
    ojson inbox(const std::string& mailbox, const std::string& query = "?$top=100")
    {
        return call("GET", user(mailbox) + "/mailFolders/inbox/messages" + query).json();
    }

    // The id of the first inbox message with this subject.
    std::string id_of(const std::string& mailbox, const std::string& subject)
    {
        const ojson listed = inbox(mailbox);
        for (const auto& m : listed["value"])
            if (m["subject"] == subject) return m["id"];
        ADD_FAILURE() << "no message \"" << subject << "\" in " << mailbox;
        return "missing";
    }

    // Message ids can contain "/", "+" and "=", so the id must be escaped here. Left raw, a slash
    // would split the id into two path segments and the request would reach another route or none.
    std::string message_path(const std::string& mailbox, const std::string& id)
    {
        return user(mailbox) + "/messages/" + url_encode_component(id);
    }

    // Looks the folder up in two steps, first the inbox's own id and then its child folders. Only
    // direct children of the inbox are searched and the name must match exactly. The result is
    // empty when there is no such folder, so callers check it before use.
    std::string folder_id(const std::string& mailbox, const std::string& name)
    {
        std::string inbox_id = call("GET", user(mailbox) + "/mailFolders/inbox").json()["id"];
        const ojson children = call("GET", user(mailbox) + "/mailFolders/" + url_encode_component(inbox_id) + "/childFolders").json();
        for (const auto& f : children["value"])
            if (f["displayName"] == name) return f["id"];
        return {};
    }

    // Members are destroyed in reverse order, so the client and the sandbox object go before the
    // directory the sandbox was given. Keep dir_ declared first.
    TempDir dir_;
    std::unique_ptr<SandboxProcess> sandbox_;
    std::unique_ptr<httplib::Client> client_;
    std::string token_;
};

TEST_F(SandboxTest, DeviceCodeSignInIssuesTokensThatGraphAccepts)
{
    const std::string tenant_path = "/" + std::string(TENANT) + "/oauth2/v2.0/";
    // Posts to the identity endpoints without an Authorization header and with a form body, unlike
    // call(), which sends JSON and adds the token.
    auto form = [&](const std::string& endpoint, const std::string& body) {
        auto r = client_->Post((tenant_path + endpoint).c_str(), body, "application/x-www-form-urlencoded");
        return r ? Answer{r->status, r->body} : Answer{};
    };
    Answer dc = form("devicecode", "client_id=" + std::string(CLIENT) + "&scope=Mail.Send%20offline_access");
    ASSERT_EQ(dc.status, 200) << dc.body;
    ojson flow = dc.json();
    EXPECT_FALSE(flow["user_code"].get<std::string>().empty());
    EXPECT_EQ(flow["verification_uri"], base() + "/devicelogin");
    EXPECT_EQ(flow["interval"], 1);
    EXPECT_GT(flow["expires_in"].get<int>(), 0);
    EXPECT_NE(flow["message"].get<std::string>().find(flow["user_code"].get<std::string>()), std::string::npos);

    // The redeeming form is kept in a string because the test posts it twice: the first time it
    // must yield tokens, and the second time, with the same device code, it must be refused.
    const std::string redeem = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id="
                             + std::string(CLIENT) + "&device_code=" + url_encode_component(flow["device_code"].get<std::string>());
    Answer tok = form("token", redeem);
    ASSERT_EQ(tok.status, 200) << tok.body;
    ojson tokens = tok.json();
    EXPECT_EQ(tokens["token_type"], "Bearer");
    EXPECT_GT(tokens["expires_in"].get<int>(), 300);
    // Reading each value as a string also checks its presence, since a missing key gives null and
    // the conversion then throws.
    for (const char* key : {"scope", "access_token", "refresh_token", "id_token", "client_info"})
        EXPECT_FALSE(tokens[key].get<std::string>().empty()) << key;
    std::string id_token = tokens["id_token"];
    // An id token has three parts joined by dots, and the claims are the middle one. For
    // "aaa.bbb.ccc" the first dot is at 3 and the second at 7, so the piece starts at 4 and has 7
    // - 3 - 1 = 3 characters. The signature is not checked here.
    auto dot = id_token.find('.');
    ojson claims = ojson::parse(base64url_decode(id_token.substr(dot + 1, id_token.find('.', dot + 1) - dot - 1)));
    ojson info = ojson::parse(base64url_decode(tokens["client_info"]));
    EXPECT_EQ(claims["preferred_username"], "dana@shop.example");
    EXPECT_EQ(claims["tid"], TENANT);
    EXPECT_EQ(claims["aud"], CLIENT);
    // The same person must carry one id everywhere: uid in client_info, oid in the claims and,
    // further down, the id in the answer from /me.
    EXPECT_EQ(info["uid"], claims["oid"]);
    EXPECT_EQ(info["utid"], TENANT);

    Answer me = call("GET", "/v1.0/me", nullptr, {{"Authorization", "Bearer " + tokens["access_token"].get<std::string>()}});
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.json()["mail"], "dana@shop.example");
    EXPECT_EQ(me.json()["id"], claims["oid"]);

    // A device code is good for one sign-in only.
    EXPECT_EQ(form("token", redeem).json()["error"], "invalid_grant");

    Answer refreshed = form("token", "grant_type=refresh_token&client_id=" + std::string(CLIENT) + "&refresh_token="
                                         + url_encode_component(tokens["refresh_token"].get<std::string>()) + "&scope=User.Read");
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    std::string renewed = refreshed.json()["access_token"];
    // Refreshing has to issue a new token, not hand the old one back. The next check then shows
    // that Graph requests accept the renewed token as well.
    EXPECT_NE(renewed, tokens["access_token"]);
    EXPECT_EQ(call("GET", "/v1.0/me", nullptr, {{"Authorization", "Bearer " + renewed}}).status, 200);

    Answer unknown = form("token", "grant_type=refresh_token&client_id=" + std::string(CLIENT) + "&refresh_token=forged");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json()["error"], "invalid_grant");

    struct Row {
        const char* name;
        httplib::Headers headers;
    };
    // The first row sends an unrelated header because an empty set would make call() add the valid
    // token. The last row uses the fixture's real token under the wrong scheme, so it can only be
    // refused for the scheme.
    const Row rows[] = {{"no header", {{"X-None", "1"}}},
                        {"unknown token", {{"Authorization", "Bearer not-a-sandbox-token"}}},
                        {"not bearer", {{"Authorization", "Basic " + token_}}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Answer a = call("GET", user(OFFICE) + "/mailFolders/inbox/messages", nullptr, row.headers);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.json()["error"]["code"], "InvalidAuthenticationToken");
    }
}

TEST_F(SandboxTest, EngineSignInClientCompletesTheDeviceFlowAndThenSignsInSilently)
{
    // The authority host is pointed at this test's sandbox before the application object is built
    // from authority_for_tenant, so the product's own sign-in client talks to the local process.
    // The guard objects must stay in scope for the whole test.
    sortwell::testing::ScopedEnv host("SORTWELL_AUTHORITY_HOST", base());
    // The sign-in client's sleep is replaced with a function that returns at once, so the polling
    // interval announced by the sandbox does not slow the test down.
    sortwell::graph::ScopedSignInSleep no_wait([](double) {});
    sortwell::graph::TokenCache cache;
    sortwell::graph::PublicClientApplication app(CLIENT, sortwell::graph::authority_for_tenant(TENANT), cache);
    const std::vector<std::string> scopes{"https://graph.microsoft.com/.default"};

    ojson flow = app.initiate_device_flow(scopes);
    ASSERT_TRUE(flow.contains("user_code")) << flow.dump();
    ojson result = app.acquire_token_by_device_flow(flow);
    ASSERT_TRUE(result.contains("access_token")) << result.dump();

    auto accounts = app.get_accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["username"], "dana@shop.example");
    // The account comes from the cache that the device flow has just filled, so no user step is
    // involved. The result may be empty, which is why the assertion tests the optional before
    // looking inside it.
    auto silent = app.acquire_token_silent(scopes, accounts[0]);
    ASSERT_TRUE(silent && silent->contains("access_token")) << (silent ? silent->dump() : "nullopt");
    // Having a token is not enough: the test uses it in a Graph request, so a token the sandbox
    // would not honour is caught here.
    Answer me = call("GET", "/v1.0/me", nullptr,
                     {{"Authorization", "Bearer " + (*silent)["access_token"].get<std::string>()}});
    EXPECT_EQ(me.status, 200) << me.body;
}

TEST_F(SandboxTest, InboxListingHonoursTopAndSelectNewestFirst)
{
    // Mailbox addresses are matched without regard to case.
    ojson all = inbox("Office@Shop.Example", "?$top=100&$select=" + std::string(INBOX_SELECT));
    ASSERT_EQ(all["value"].size(), 3u) << all.dump();
    std::vector<std::string> subjects;
    for (const auto& m : all["value"]) {
        subjects.push_back(m["subject"]);
        std::string id = m["id"];
        // Ids carry the characters that need escaping in a path.
        EXPECT_NE(id.find_first_of("/+="), std::string::npos) << id;
        for (const char* key : {"from", "toRecipients", "ccRecipients", "conversationId", "internetMessageId",
                                "receivedDateTime", "isRead", "body", "bodyPreview"})
            EXPECT_TRUE(m.contains(key)) << key;
        EXPECT_FALSE(m.contains("parentFolderId"));
    }
    // 11:00+01:00 is 10:00Z, the same time as "Old thanks", which arrived earlier.
    EXPECT_EQ(subjects, (std::vector<std::string>{"Boiler quote", "Old thanks", "Leaking tap"}));
    const ojson& quote = all["value"][0];
    // The seed gives this time as 11:00 with an offset of one hour, and the listing must return it
    // in UTC, so 11:00 - 1:00 = 10:00Z.
    EXPECT_EQ(quote["receivedDateTime"], "2026-12-15T10:00:00Z");
    EXPECT_EQ(quote["from"]["emailAddress"]["address"], "kim@customer.example");
    EXPECT_EQ(quote["ccRecipients"][0]["emailAddress"]["address"], AMY);
    EXPECT_EQ(quote["body"]["contentType"], "html");
    // The preview is plain text made from the HTML body: the tags are gone and the non-breaking
    // space between "new" and "boiler" has become an ordinary space.
    EXPECT_EQ(quote["bodyPreview"], "Quote for a new boiler?");
    EXPECT_EQ(all["value"][1]["isRead"], true);

    ojson two = inbox(OFFICE, "?$top=2&$select=subject,isRead");
    ASSERT_EQ(two["value"].size(), 2u);
    std::set<std::string> keys;
    for (auto it = two["value"][0].begin(); it != two["value"][0].end(); ++it) keys.insert(it.key());
    // Two properties were asked for and four come back, because the id and the etag are included
    // without being selected. Comparing the whole set also catches any property that slips in
    // unasked.
    EXPECT_EQ(keys, (std::set<std::string>{"@odata.etag", "id", "subject", "isRead"}));
    // With three messages and a page of two, one is left over, so a link to the next page must be
    // present. The earlier request for up to 100 got everything and must carry no link.
    EXPECT_TRUE(two.contains("@odata.nextLink"));
    EXPECT_FALSE(all.contains("@odata.nextLink"));

    struct Row {
        const char* name;
        std::string path;
        int status;
        const char* code;
    };
    const Row rows[] = {
        {"top zero", user(OFFICE) + "/mailFolders/inbox/messages?$top=0", 400, "BadRequest"},
        {"unknown property", user(OFFICE) + "/mailFolders/inbox/messages?$select=subject,colour", 400,
         "RequestBroker--ParseUri"},
        {"filter is not served", user(OFFICE) + "/mailFolders/inbox/messages?$filter=isRead%20eq%20false", 400,
         "BadRequest"},
        {"unknown mailbox", user("nobody@shop.example") + "/mailFolders/inbox/messages", 404, "ErrorInvalidUser"},
        {"unknown folder", user(OFFICE) + "/mailFolders/nope/messages", 404, "ErrorItemNotFound"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Answer a = call("GET", row.path);
        EXPECT_EQ(a.status, row.status) << a.body;
        EXPECT_EQ(a.json()["error"]["code"], row.code);
    }
}

TEST_F(SandboxTest, ADraftIsSentOnceLikeSendMailAndIsThenGone)
{
    const std::string marker = "SW-ROTATE:0123456789abcdef0123456789abcdef01234567";
    // In these nested braces a list whose entries are all pairs starting with a string becomes an
    // object, and any other list becomes an array. The additional pair of braces around a
    // recipient or attachment is what makes a one-element array, so dropping it changes the JSON
    // sent.
    const ojson draft_body = {
        {"subject", "Leaking tap"},
        {"body", {{"contentType", "HTML"}, {"content", "<p>For Amy</p><span style=\"display:none\">" + marker + "</span>"}}},
        {"toRecipients", {{{"emailAddress", {{"address", AMY}}}}}},
        {"replyTo", {{{"emailAddress", {{"address", "jo@customer.example"}}}}}},
        {"attachments", {{{"@odata.type", "#microsoft.graph.fileAttachment"},
                          {"name", "tap.jpg"},
                          {"contentBytes", "/9j/4AAQSkZJRg=="},
                          {"contentType", "image/jpeg"}}}}};
    Answer created = call("POST", user(OFFICE) + "/messages", draft_body);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.json()["id"];
    EXPECT_EQ(created.json()["isDraft"], true);
    EXPECT_EQ(created.json()["hasAttachments"], true);
    EXPECT_EQ(call("GET", message_path(OFFICE, id) + "?$select=id").status, 200);
    EXPECT_EQ(call("GET", user(OFFICE) + "/mailFolders/drafts/messages").json()["value"].size(), 1u);
    // Creating the draft must not deliver anything. Checking Amy's inbox before the send makes
    // sure the message found there later came from the send itself.
    EXPECT_TRUE(inbox(AMY)["value"].empty()) << "a draft is not sent";

    Answer sent = call("POST", message_path(OFFICE, id) + "/send");
    EXPECT_EQ(sent.status, 202) << sent.body;
    EXPECT_EQ(sent.body, "");
    ojson amy = inbox(AMY)["value"];
    ASSERT_EQ(amy.size(), 1u);
    EXPECT_EQ(amy[0]["subject"], "Leaking tap");
    EXPECT_EQ(amy[0]["isRead"], false);
    EXPECT_EQ(amy[0]["replyTo"][0]["emailAddress"]["address"], "jo@customer.example");
    EXPECT_NE(amy[0]["body"]["content"].get<std::string>().find(marker), std::string::npos);
    // Attachments are fetched through the recipient's copy, under the id it has in Amy's mailbox,
    // which shows that the content travelled with the message.
    ojson atts = call("GET", message_path(AMY, amy[0]["id"]) + "/attachments").json()["value"];
    ASSERT_EQ(atts.size(), 1u);
    EXPECT_EQ(atts[0]["contentBytes"], "/9j/4AAQSkZJRg==");
    EXPECT_EQ(call("GET", user(OFFICE) + "/mailFolders/sentitems/messages").json()["value"].size(), 1u);

    // Gone from Drafts and unknown under its id: a second send finds nothing to send.
    EXPECT_TRUE(call("GET", user(OFFICE) + "/mailFolders/drafts/messages").json()["value"].empty());
    EXPECT_EQ(call("GET", message_path(OFFICE, id) + "?$select=id").status, 404);
    EXPECT_EQ(call("POST", message_path(OFFICE, id) + "/send").status, 404);
    // Amy still has exactly one message, so the refused second send did not deliver another copy.
    EXPECT_EQ(inbox(AMY)["value"].size(), 1u);

    ojson bad_attachment = draft_body;
    // Each refused body is a copy of the accepted draft with one thing changed, so the refusal can
    // only come from that change.
    bad_attachment["attachments"][0]["contentBytes"] = "not base64!";
    ojson unknown = draft_body;
    unknown["colour"] = "red";
    expect_refused({
        {"attachment not base64", user(OFFICE) + "/messages", bad_attachment, 400, nullptr},
        {"unknown property", user(OFFICE) + "/messages", unknown, 400, "BadRequest"},
        {"send of a received message", message_path(OFFICE, id_of(OFFICE, "Leaking tap")) + "/send", nullptr, 400,
         "ErrorInvalidOperation"},
    });
    // A refused creation must leave nothing behind, so Drafts is still empty after the rows above.
    EXPECT_TRUE(call("GET", user(OFFICE) + "/mailFolders/drafts/messages").json()["value"].empty());

    // One PATCH sets the subject and the read mark together.
    const std::string tap = id_of(OFFICE, "Leaking tap");
    Answer patched = call("PATCH", message_path(OFFICE, tap), {{"subject", "[Amy] Leaking tap"}, {"isRead", true}});
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(patched.json()["subject"], "[Amy] Leaking tap");
    EXPECT_EQ(patched.json()["isRead"], true);
}

TEST_F(SandboxTest, DraftsAreFoundByAnExtendedPropertyInTheOneFilterFormGraphDocuments)
{
    const std::string prop = "String {5e0b7c3d-1f2a-4c68-b9d4-7a3e6f1c2b85} Name SortwellSendKey";
    // Creates a draft in the office mailbox and returns its id. An empty key means that the draft
    // gets no extended property at all, not one with an empty value.
    auto make = [&](const std::string& key) {
        ojson body = {{"subject", "S"}, {"toRecipients", {{{"emailAddress", {{"address", AMY}}}}}}};
        if (!key.empty()) body["singleValueExtendedProperties"] = {{{"id", prop}, {"value", key}}};
        Answer a = call("POST", user(OFFICE) + "/messages", body);
        EXPECT_EQ(a.status, 201) << a.body;
        return a.json().value("id", "");
    };
    const std::string k1 = make("k1");
    // These two drafts are decoys, one with another key and one with none. The lookup for k1 must
    // pass over both, so a filter that was ignored would return three results instead of one.
    make("k2");
    make("");
    // The whole filter is escaped as a single query value, because it contains spaces, quotes and
    // slashes.
    auto lookup = [&](const std::string& filter) {
        return call("GET", user(OFFICE) + "/mailFolders/drafts/messages?$select=id&$filter=" +
                               sortwell::net::url_encode_component(filter));
    };
    // Builds the filter from a key and, if wanted, another property id. Nothing is escaped within
    // the quotes, so a key containing an apostrophe would produce a broken filter.
    auto by_key = [&](const std::string& key, const std::string& id = "") {
        return "singleValueExtendedProperties/any(ep:ep/id eq '" + (id.empty() ? prop : id) + "' and ep/value eq '" +
               key + "')";
    };
    Answer found = lookup(by_key("k1"));
    ASSERT_EQ(found.status, 200) << found.body;
    ASSERT_EQ(found.json()["value"].size(), 1u);
    EXPECT_EQ(found.json()["value"][0]["id"], k1);
    EXPECT_FALSE(found.json()["value"][0].contains("singleValueExtendedProperties"));
    // Graph's own spelling, with "Any" and spaces, and property ids compared without case.
    std::string lower = prop;
    // The cast to unsigned char is required, because std::tolower is undefined for negative values
    // and plain char may be signed.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lookup("singleValueExtendedProperties/Any(ep: ep/id eq '" + lower + "' and ep/value eq 'k1')")
                  .json()["value"].size(), 1u);
    EXPECT_TRUE(lookup(by_key("K1")).json()["value"].empty()) << "values compare exactly";
    EXPECT_TRUE(lookup(by_key("k3")).json()["value"].empty());
    // Three kinds of unsupported filter: a different property, the accepted form with something
    // appended, and the accepted form cut off after 40 characters, at "(ep:ep/". Each must be
    // refused and not quietly ignored, since an ignored filter would list every draft.
    for (const std::string& bad : std::vector<std::string>{"subject eq 'S'", by_key("k1") + " or true", by_key("k1").substr(0, 40)})
        EXPECT_EQ(lookup(bad).status, 400) << bad;
    // Once sent, a draft is found no more.
    ASSERT_EQ(call("POST", message_path(OFFICE, k1) + "/send").status, 202);
    EXPECT_TRUE(lookup(by_key("k1")).json()["value"].empty());
    EXPECT_EQ(call("GET", message_path(OFFICE, k1) + "?$select=id,isDraft").status, 404);
}

TEST_F(SandboxTest, SendMailAndForwardAnswer202AndDeliverToHostedInboxes)
{
    const std::string marker = "SW-ROTATE:0123456789abcdef0123456789abcdef01234567";
    // One recipient is a hosted mailbox written in different case and the other is an address the
    // sandbox does not host. The test follows each to its own destination, Amy's inbox and the
    // outbox.
    ojson send = {{"message",
                   {{"subject", "Routed: Leaking tap"},
                    {"body", {{"contentType", "HTML"}, {"content", "<p>For Amy</p><span style=\"display:none\">" + marker + "</span>"}}},
                    {"toRecipients", {{{"emailAddress", {{"address", "AMY@shop.example"}}}},
                                      {{"emailAddress", {{"address", "outside@elsewhere.example"}}}}}},
                    {"attachments", {{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                      {"name", "tap.jpg"},
                                      {"contentBytes", "/9j/4AAQSkZJRg=="},
                                      {"contentType", "image/jpeg"}}}},
                    {"replyTo", {{{"emailAddress", {{"address", "jo@customer.example"}}}}}}}},
                  {"saveToSentItems", true}};
    Answer sent = call("POST", user(OFFICE) + "/sendMail", send);
    EXPECT_EQ(sent.status, 202) << sent.body;
    EXPECT_EQ(sent.body, "");

    ojson amy = inbox(AMY)["value"];
    ASSERT_EQ(amy.size(), 1u) << amy.dump();
    const ojson& got = amy[0];
    EXPECT_EQ(got["subject"], "Routed: Leaking tap");
    EXPECT_EQ(got["isRead"], false);
    EXPECT_EQ(got["hasAttachments"], true);
    // The request names no sender, so the address must come from the mailbox in the path.
    EXPECT_EQ(got["from"]["emailAddress"]["address"], OFFICE);
    EXPECT_EQ(got["replyTo"][0]["emailAddress"]["address"], "jo@customer.example");
    EXPECT_EQ(got["body"]["contentType"], "html");
    EXPECT_NE(got["body"]["content"].get<std::string>().find(marker), std::string::npos);
    EXPECT_NE(got["bodyPreview"].get<std::string>().find("For Amy"), std::string::npos);
    EXPECT_EQ(got["internetMessageId"].get<std::string>().back(), '>');
    ojson atts = call("GET", message_path(AMY, got["id"]) + "/attachments").json()["value"];
    ASSERT_EQ(atts.size(), 1u);
    EXPECT_EQ(atts[0]["@odata.type"], "#microsoft.graph.fileAttachment");
    EXPECT_EQ(atts[0]["name"], "tap.jpg");
    EXPECT_EQ(atts[0]["contentBytes"], "/9j/4AAQSkZJRg==");
    // Size counts decoded bytes. The content has 16 base64 characters, which is four groups of
    // three bytes, less two for the padding: 12 - 2 = 10.
    EXPECT_EQ(atts[0]["size"], 10);

    // The outside address goes to the outbox; the sender keeps a copy in Sent Items.
    ojson view = call("GET", "/sandbox/mailboxes", nullptr, {{"X", "1"}}).json();
    ASSERT_EQ(view["outbox"].size(), 1u);
    EXPECT_EQ(view["outbox"][0]["to"], ojson::array({"outside@elsewhere.example"}));
    Answer sent_items = call("GET", user(OFFICE) + "/mailFolders/sentitems/messages");
    // There is one copy in Sent Items for the message, not one for each of its two recipients.
    ASSERT_EQ(sent_items.json()["value"].size(), 1u) << sent_items.body;

    ojson quiet = send;
    quiet["saveToSentItems"] = false;
    quiet["message"]["toRecipients"] = ojson::array({AMY});
    EXPECT_EQ(call("POST", user(OFFICE) + "/sendMail", quiet).status, 202);
    // The count stays at one although a second message was accepted, because that one asked not to
    // be saved.
    EXPECT_EQ(call("GET", user(OFFICE) + "/mailFolders/sentitems/messages").json()["value"].size(), 1u);

    // Forward of a customer message: the original body and attachments travel with it.
    std::string tap = id_of(OFFICE, "Leaking tap");
    Answer fw = call("POST", message_path(OFFICE, tap) + "/forward",
                     {{"comment", "Please call Jo"}, {"toRecipients", {{{"emailAddress", {{"address", AMY}}}}}}});
    EXPECT_EQ(fw.status, 202) << fw.body;
    EXPECT_EQ(fw.body, "");
    // Amy now has three messages, and the forward is taken from the front because the inbox lists
    // the newest first.
    ojson forwarded = inbox(AMY)["value"][0];
    EXPECT_EQ(forwarded["subject"], "FW: Leaking tap");
    std::string content = forwarded["body"]["content"];
    EXPECT_NE(content.find("Please call Jo"), std::string::npos);
    EXPECT_NE(content.find("the kitchen tap leaks."), std::string::npos);
    // Both the file and the item attachment of the original must travel with the forward.
    EXPECT_EQ(call("GET", message_path(AMY, forwarded["id"]) + "/attachments").json()["value"].size(), 2u);

    expect_refused({
        {"send without recipients", user(OFFICE) + "/sendMail", {{"message", {{"subject", "x"}}}}, 400, "ErrorInvalidRecipients"},
        {"send without message", user(OFFICE) + "/sendMail", {{"saveToSentItems", false}}, 400, "ErrorInvalidRequest"},
        {"attachment not base64", user(OFFICE) + "/sendMail",
         {{"message", {{"toRecipients", {AMY}}, {"attachments", {{{"@odata.type", "#microsoft.graph.fileAttachment"}, {"name", "a"}, {"contentBytes", "%%%"}}}}}}},
         400, "BadRequest"},
        {"forward unknown message", message_path(OFFICE, "AAMk/missing+=") + "/forward",
         {{"toRecipients", {AMY}}}, 404, "ErrorItemNotFound"},
    });
}

TEST_F(SandboxTest, PatchAnswers200AndMoveAnswers201WithTheMessageInItsNewFolder)
{
    std::string id = id_of(OFFICE, "Leaking tap");
    // This snapshot is taken before any change, so its change key and etag become out of date with
    // the first PATCH. The conflict check below needs exactly such an old etag.
    ojson before = call("GET", message_path(OFFICE, id)).json();

    Answer subject = call("PATCH", message_path(OFFICE, id), {{"subject", "[Amy] Leaking tap"}});
    ASSERT_EQ(subject.status, 200) << subject.body;
    EXPECT_EQ(subject.json()["subject"], "[Amy] Leaking tap");
    EXPECT_NE(subject.json()["changeKey"], before["changeKey"]);
    Answer read = call("PATCH", message_path(OFFICE, id), {{"isRead", true}});
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json()["isRead"], true);
    // A stale change key is a conflict, as when someone else changed the message meanwhile.
    Answer stale = call("PATCH", message_path(OFFICE, id), {{"subject", "x"}},
                        {{"Authorization", "Bearer " + token_}, {"If-Match", before["@odata.etag"].get<std::string>()}});
    // The headers given for this request replace the usual ones, so the token is repeated next to
    // If-Match. Without it the answer would be 401 and the conflict would never be reached.
    EXPECT_EQ(stale.status, 412);
    EXPECT_NE(stale.body.find("ErrorIrresolvableConflict"), std::string::npos);

    std::string allocated = folder_id(OFFICE, "Allocated");
    ASSERT_FALSE(allocated.empty());
    Answer moved = call("POST", message_path(OFFICE, id) + "/move", {{"destinationId", allocated}});
    ASSERT_EQ(moved.status, 201) << moved.body;
    std::string new_id = moved.json()["id"];
    // A move gives the message a new id, so a caller must go on with the id from the answer. The
    // first row of the table below checks that the old one is then unknown.
    EXPECT_NE(new_id, id);
    EXPECT_EQ(moved.json()["parentFolderId"], allocated);

    ojson in_allocated = call("GET", user(OFFICE) + "/mailFolders/" + url_encode_component(allocated) + "/messages").json()["value"];
    ASSERT_EQ(in_allocated.size(), 1u);
    EXPECT_EQ(in_allocated[0]["id"], new_id);
    EXPECT_EQ(in_allocated[0]["subject"], "[Amy] Leaking tap");
    // The subject and the read mark set by the earlier PATCH requests must survive the move, and
    // the conflicting change to "x" must not have been applied.
    EXPECT_EQ(in_allocated[0]["isRead"], true);
    EXPECT_EQ(inbox(OFFICE)["value"].size(), 2u);
    // The attachments moved with it.
    EXPECT_EQ(call("GET", message_path(OFFICE, new_id) + "/attachments").json()["value"].size(), 2u);

    struct Row {
        const char* name;
        std::string method;
        std::string path;
        ojson body;
        int status;
        const char* code;
    };
    // This message has not been touched so far and is unread. That makes the last check of the
    // test meaningful: it is still unread only if none of the refused requests marked it read.
    std::string other = id_of(OFFICE, "Boiler quote");
    const Row rows[] = {
        {"patch the old id", "PATCH", message_path(OFFICE, id), {{"isRead", true}}, 404, "ErrorItemNotFound"},
        {"patch a wrong type", "PATCH", message_path(OFFICE, other), {{"isRead", "yes"}}, 400, "BadRequest"},
        {"patch an unknown property", "PATCH", message_path(OFFICE, other), {{"colour", "red"}}, 400, "BadRequest"},
        {"move to an unknown folder", "POST", message_path(OFFICE, other) + "/move", {{"destinationId", "AQMk/none="}}, 404,
         "ErrorItemNotFound"},
        {"move without destination", "POST", message_path(OFFICE, other) + "/move", ojson::object(), 400,
         "ErrorInvalidRequest"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Answer a = call(row.method, row.path, row.body);
        EXPECT_EQ(a.status, row.status) << a.body;
        EXPECT_EQ(a.json()["error"]["code"], row.code);
    }
    // Failed requests changed nothing.
    EXPECT_EQ(call("GET", message_path(OFFICE, other)).json()["isRead"], false);
}

TEST_F(SandboxTest, AttachmentsAndFoldersAsTheEngineAndWizardReadThem)
{
    ojson atts = call("GET", message_path(OFFICE, id_of(OFFICE, "Leaking tap")) + "/attachments").json()["value"];
    ASSERT_EQ(atts.size(), 2u);
    EXPECT_EQ(atts[0]["@odata.type"], "#microsoft.graph.fileAttachment");
    EXPECT_EQ(atts[0]["contentType"], "image/jpeg");
    EXPECT_EQ(atts[0]["contentBytes"], "/9j/4AAQSkZJRg==");
    EXPECT_EQ(atts[0]["size"], 10);
    EXPECT_EQ(atts[1]["@odata.type"], "#microsoft.graph.itemAttachment");
    // An item attachment holds another Outlook item and not a file, so there are no content bytes
    // to return.
    EXPECT_FALSE(atts[1].contains("contentBytes"));
    // A message without attachments must answer with an empty array. Comparing with an array, and
    // not just testing for emptiness, rules out a missing or null value.
    EXPECT_EQ(call("GET", message_path(OFFICE, id_of(OFFICE, "Old thanks")) + "/attachments").json()["value"],
              ojson::array());

    Answer me = call("GET", "/v1.0/me");
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.json()["displayName"], "Dana Manager");
    EXPECT_EQ(me.json()["userPrincipalName"], "dana@shop.example");

    Answer inbox_folder = call("GET", user(OFFICE) + "/mailFolders/inbox");
    ASSERT_EQ(inbox_folder.status, 200);
    EXPECT_EQ(inbox_folder.json()["displayName"], "Inbox");
    std::string inbox_id = inbox_folder.json()["id"];
    std::string children = user(OFFICE) + "/mailFolders/" + url_encode_component(inbox_id) + "/childFolders";
    ojson listed = call("GET", children + "?$top=100").json()["value"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["displayName"], "Allocated");

    // The wizard creates the folder in a mailbox that lacks it.
    std::string amy_inbox = call("GET", user(AMY) + "/mailFolders/inbox").json()["id"];
    std::string amy_children = user(AMY) + "/mailFolders/" + url_encode_component(amy_inbox) + "/childFolders";
    EXPECT_EQ(call("GET", amy_children).json()["value"], ojson::array());
    Answer created = call("POST", amy_children, {{"displayName", "Allocated"}});
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.json()["displayName"], "Allocated");
    EXPECT_EQ(created.json()["parentFolderId"], amy_inbox);
    ojson amy_listed = call("GET", amy_children).json()["value"];
    ASSERT_EQ(amy_listed.size(), 1u);
    // The listing must show the folder under the same id that its creation returned, so the wizard
    // can store that id and use it later.
    EXPECT_EQ(amy_listed[0]["id"], created.json()["id"]);

    // Names are compared without surrounding spaces and without regard to case, so " allocated "
    // collides with "Allocated". A name of spaces alone is refused as well.
    Answer twice = call("POST", amy_children, {{"displayName", " allocated "}});
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.json()["error"]["code"], "ErrorFolderExists");
    EXPECT_EQ(call("POST", amy_children, {{"displayName", "  "}}).status, 400);
    EXPECT_EQ(call("POST", children, nullptr).status, 400);
}

TEST_F(SandboxTest, FaultsAnswerAsToldThenNormalServiceResumes)
{
    // Control requests carry a dummy header so that call() does not add the token, which shows
    // that the control paths work without signing in.
    auto control = [&](const std::string& method, const std::string& path, const ojson& body = nullptr) {
        return call(method, path, body, {{"X-Control", "1"}});
    };
    ojson send = {{"message", {{"subject", "s"}, {"toRecipients", {AMY}}}}};

    Answer added = control("POST", "/sandbox/faults",
                           {{"match", {{"method", "POST"}, {"path_contains", "/sendMail"}}},
                            {"status", 500},
                            {"body", "{\"error\":{\"code\":\"ErrorInternalServerError\",\"message\":\"boom\"}}"},
                            {"times", 1}});
    ASSERT_EQ(added.status, 201) << added.body;
    Answer failed = call("POST", user(OFFICE) + "/sendMail", send);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":{\"code\":\"ErrorInternalServerError\",\"message\":\"boom\"}}");
    // The fault answers in place of the real handler, so the message must not arrive. The next
    // send is served normally since the fault was good for one request, and the inbox then holds
    // one message, not two.
    EXPECT_TRUE(inbox(AMY)["value"].empty()) << "a failed send must not deliver";
    EXPECT_EQ(call("POST", user(OFFICE) + "/sendMail", send).status, 202);
    EXPECT_EQ(inbox(AMY)["value"].size(), 1u);

    // A bare status gets Graph's error body, so the engine's conflict check sees its code.
    std::string id = id_of(OFFICE, "Boiler quote");
    // The fault matches by method alone and lasts for two requests, so the loop uses it up and the
    // third PATCH goes through.
    ASSERT_EQ(control("POST", "/sandbox/faults", {{"match", {{"method", "PATCH"}}}, {"status", 412}, {"times", 2}}).status, 201);
    for (int i = 0; i < 2; ++i) {
        Answer conflict = call("PATCH", message_path(OFFICE, id), {{"subject", "[Amy] Boiler quote"}});
        EXPECT_EQ(conflict.status, 412);
        EXPECT_NE(conflict.body.find("ErrorIrresolvableConflict"), std::string::npos);
    }
    EXPECT_EQ(call("PATCH", message_path(OFFICE, id), {{"subject", "[Amy] Boiler quote"}}).status, 200);

    // "times": 0 holds until cleared.
    ASSERT_EQ(control("POST", "/sandbox/faults", {{"match", {{"path_contains", "/attachments"}}}, {"status", 503}, {"times", 0}}).status, 201);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", message_path(OFFICE, id) + "/attachments").status, 503);
    // Only the attachments fault is left to clear. The two earlier ones had a limited number of
    // uses and dropped out of the list when these ran out.
    EXPECT_EQ(control("DELETE", "/sandbox/faults").json()["cleared"], 1);
    EXPECT_EQ(call("GET", message_path(OFFICE, id) + "/attachments").status, 200);

    // The first fault has a status outside the HTTP range. The second has a match but neither a
    // status nor a delay, so it would do nothing, and it is refused too.
    EXPECT_EQ(control("POST", "/sandbox/faults", {{"status", 999}}).status, 400);
    EXPECT_EQ(control("POST", "/sandbox/faults", {{"match", {{"method", "GET"}}}}).status, 400);

    ojson requests = control("GET", "/sandbox/requests").json();
    // Requests answered by a fault are counted as well: one failed send plus one served makes 2,
    // and two conflicts plus one success makes 3. Mailboxes and ids are replaced by placeholders,
    // so requests for different messages add up under one route.
    EXPECT_EQ(requests["by_route"]["POST /v1.0/users/{mailbox}/sendMail"], 2);
    EXPECT_EQ(requests["by_route"]["PATCH /v1.0/users/{mailbox}/messages/{id}"], 3);
}

TEST_F(SandboxTest, NewMailDroppedInIsListedFirstAndAStopIsNotHeldUpByASlowAnswer)
{
    Answer dropped = call("POST", "/sandbox/messages",
                          {{"mailbox", OFFICE},
                           {"message", {{"subject", "FW: Routed: Leaking tap"},
                                        {"from", AMY},
                                        {"toRecipients", {OFFICE}},
                                        {"body", "Not mine, sorry. SW-ROTATE:0123456789abcdef0123456789abcdef01234567"}}}},
                          {{"X", "1"}});
    ASSERT_EQ(dropped.status, 201) << dropped.body;
    ojson first = inbox(OFFICE, "?$top=1")["value"][0];
    EXPECT_EQ(first["subject"], "FW: Routed: Leaking tap");
    // Only an address was given for the sender. The display name is filled in from the hosted
    // mailbox with that address.
    EXPECT_EQ(first["from"]["emailAddress"]["name"], "Amy Team");
    EXPECT_EQ(first["isRead"], false);
    EXPECT_EQ(call("POST", "/sandbox/messages", {{"mailbox", "nobody@shop.example"}, {"message", ojson::object()}}, {{"X", "1"}}).status,
              404);

    // The fault has a delay and no status, so the matching request is held for 60 seconds. The
    // client below waits up to 70 seconds, so it does not give up before the delay is over and
    // only the stop can end the wait early.
    ASSERT_EQ(call("POST", "/sandbox/faults", {{"match", {{"path_contains", "/sendMail"}}}, {"delay_ms", 60000}}, {{"X", "1"}}).status,
              201);
    // The request blocks until it is answered or cut off, so it runs on its own thread with its
    // own client. From here to the join nothing may leave the test early, as destroying a thread
    // that has not been joined ends the whole program. That is why the wait below uses EXPECT and
    // not ASSERT.
    std::thread slow([&] {
        httplib::Client c("127.0.0.1", sandbox_->port());
        c.set_read_timeout(std::chrono::seconds(70));
        c.Post((user(OFFICE) + "/sendMail").c_str(), auth(), ojson{{"message", {{"toRecipients", {AMY}}}}}.dump(),
               "application/json");
    });
    // A fault leaves the list as its request is taken: from then on the request is being held.
    EXPECT_TRUE(sortwell::testing::wait_until([&] { return sandbox_->get("/sandbox/faults")["faults"].empty(); },
                                              std::chrono::seconds(30)));
    auto started = Clock::now();
    // The stop has to come before the join. In the other order the join would sit out the full
    // delay and the test would prove nothing about stopping.
    const int status = sandbox_->stop();
    slow.join();
    EXPECT_EQ(sortwell::testing::exit_code_of(status), sortwell::testing::terminated_exit_code())
        << "status " << status;
    // The limit covers both the stop and the end of the held request. Five seconds is far below
    // the 60 second delay, so a stop that waited for the slow answer would fail here.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

// These cases start the program directly, without the fixture, because it is expected to exit
// before it serves anything. Each row checks the exit code, a telling part of the output and that
// no listening address was announced.
TEST(SandboxProgram, RefusesUnusableSeedsAndRemoteAddresses)
{
    TempDir dir;
    struct Row {
        const char* name;
        std::string seed;
        std::vector<std::string> extra;
        int exit_code;
        const char* says;
    };
    // The exit codes differ by cause: 1 for a seed that cannot be used and 2 for arguments that
    // are refused. The last row has a usable seed, so the listening address is the only reason
    // left for refusing to start.
    const Row rows[] = {
        {"not JSON", "{", {}, 1, "not valid JSON"},
        {"no signed-in user", R"({"mailboxes": []})", {}, 1, "signed_in_user"},
        {"misspelt member", R"({"signed_in_user": {"mail": "a@b.example"},
             "mailboxes": [{"address": "o@b.example", "inbox": [{"subjet": "x"}]}]})",
         {}, 1, "unknown member \"subjet\""},
        {"bad time", R"({"signed_in_user": {"mail": "a@b.example"},
             "mailboxes": [{"address": "o@b.example", "inbox": [{"receivedDateTime": "yesterday"}]}]})",
         {}, 1, "receivedDateTime"},
        {"remote address", R"({"signed_in_user": {"mail": "a@b.example"}})", {"--listen", "0.0.0.0:0"}, 2, "--allow-remote"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sortwell::testing::write_file(dir / "seed.json", row.seed);
        // A row's own arguments replace the default address and are not added to it, so a row with
        // extra arguments must give its own --listen. Port 0 lets the system choose a free port,
        // which avoids clashes with other programs.
        std::vector<std::string> args = row.extra.empty() ? std::vector<std::string>{"--listen", "127.0.0.1:0"} : row.extra;
        args.push_back("--seed");
        args.push_back((dir / "seed.json").string());
        const ProcessResult r = run_program(program_path("sortwell-sandbox"), args, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_code, row.exit_code) << r.output;
        EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("listening on"), std::string::npos);
    }
}

}  // namespace
