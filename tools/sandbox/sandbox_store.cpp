/*
 * Keeps a mail service in memory and answers for it with Graph-shaped JSON and Graph-like error
 * codes. The constructor turns a seed into mailboxes, folders and messages; later calls find a
 * mailbox by address, then a folder or message inside it, and read or change it. Messages from the
 * seed, injection, sending and drafts start from the same blank resource and enter a folder
 * through one filing step, which stamps sequence number, parent, change key and etag. Sending
 * files a copy for hosted recipients and records other addresses in an outbox. Bad seeds raise
 * SeedError, bad requests ApiError. The store takes no lock itself, so callers must serialise
 * their calls.
 */
#include "sandbox_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/text.h"
#include "sandbox_util.h"

namespace sortwell::sandbox {
namespace {

// `name` is the handle that find_folder compares with a lower-cased reference, so a new entry must
// be lower case to be reachable by it. `display` is only the starting display name, which
// patch_folder may change.
struct WellKnown {
    const char* name;
    const char* display;
};
// add_mailbox makes one of each for a new mailbox, and other code relies on that: deliver files
// into "inbox", save_sent_copy into "sentitems" and create_draft into "drafts".
constexpr WellKnown WELL_KNOWN_FOLDERS[] = {{"inbox", "Inbox"},           {"drafts", "Drafts"},
                                            {"sentitems", "Sent Items"},  {"deleteditems", "Deleted Items"},
                                            {"archive", "Archive"},       {"junkemail", "Junk Email"}};

// Decides which error an unusual member gets. send_mail and create_draft accept a name in this
// list, and patch_message refuses it as not changeable unless it handles it; a name outside the
// list is reported as not existing on a message. Being listed does not mean that the blank
// resource holds the member: "webLink" is listed, yet select_properties returns it as null.
constexpr const char* MESSAGE_PROPERTIES[] = {
    "id", "createdDateTime", "lastModifiedDateTime", "changeKey", "categories", "receivedDateTime", "sentDateTime",
    "hasAttachments", "internetMessageId", "subject", "bodyPreview", "importance", "parentFolderId",
    "conversationId", "conversationIndex", "isDeliveryReceiptRequested", "isReadReceiptRequested", "isRead",
    "isDraft", "webLink", "inferenceClassification", "body", "uniqueBody", "sender", "from", "toRecipients",
    "ccRecipients", "bccRecipients", "replyTo", "flag", "internetMessageHeaders", "attachments",
    "extensions", "multiValueExtendedProperties", "singleValueExtendedProperties"};

// Compared with the type after attachments_from_input has made sure of a leading "#", so the "#"
// here is needed for the match.
constexpr const char* FILE_ATTACHMENT = "#microsoft.graph.fileAttachment";
constexpr std::size_t PREVIEW_LENGTH = 255;

// Addresses are compared in this form, so surrounding spaces and letter case do not make two
// mailboxes out of one. The stored address keeps its letter case.
std::string key_of(const std::string& address) { return trim_lower(address); }

// A stable UUID-shaped id from a name, so the signed-in account keeps its identity when the
// sandbox restarts and token caches stay usable.
std::string name_guid(const std::string& name)
{
    // Only 16 of the 20 digest bytes are used. Equal names give equal ids, so callers put "user:"
    // or "tenant:" before the address to get different ids for an account and its tenant.
    crypto::Sha1Digest digest = crypto::sha1(name);
    // The high half of this byte becomes 5, the UUID version digit for SHA-1 names: 0xC3 & 0x0F is
    // 0x03, and | 0x50 gives 0x53. The next line sets the top two bits of its byte to 10, the UUID
    // variant, so 0xFF becomes 0xBF.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // At two hex digits a byte, dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12
        // grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

// Fifteen bytes are a multiple of three, so their base64 form is 20 characters long and has no "="
// padding.
std::string new_change_key() { return "CQAAABYAAAA" + base64_encode(random_bytes(15)); }

std::string new_message_id() { return new_item_id("AAMkAGE1"); }

std::string new_internet_message_id() { return "<" + random_hex(16) + "@sandbox>"; }

// Starts a new thread. forward does not call this but copies the original's id, so that the
// forward stays in the same conversation.
std::string new_conversation_id() { return "AAQkAGE1" + base64_encode(random_bytes(24)); }

ApiError bad_request(const std::string& message) { return ApiError(400, "BadRequest", message); }

// "String {GUID} Name PropertyName": the one form of extended property id the sandbox keeps.
bool is_named_string_property(std::string_view id)
{
    constexpr std::string_view head = "String {";
    constexpr std::string_view middle = "} Name ";
    // The shortest accepted id is 8 + 36 + 7 + 1 = 52 characters: the head, a GUID, the middle and
    // a one-character name. Testing this first keeps the fixed offsets below inside the string.
    if (id.size() < head.size() + 36 + middle.size() + 1) return false;
    if (id.substr(0, head.size()) != head) return false;
    std::string_view guid = id.substr(head.size(), 36);
    for (std::size_t i = 0; i < guid.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // GUID positions 8, 13, 18 and 23 must be dashes and the others hex digits in either case.
        // The cast is needed because isxdigit is undefined for negative char values.
        if (dash ? guid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(guid[i]))) return false;
    }
    std::string_view rest = id.substr(head.size() + 36);
    // The fixed parts are compared exactly, so an id starting "string {" is refused, although
    // stored ids are later compared without regard to case. A name made of blanks is refused too.
    return rest.substr(0, middle.size()) == middle && !is_blank(rest.substr(middle.size()));
}

ApiError not_found() { return ApiError(404, "ErrorItemNotFound", "The specified object was not found in the store."); }

// Refuses members that the reader would otherwise ignore, so a misspelt one such as "displayname"
// stops the load and is reported with its place in `where`. The comparison is exact, letter case
// included.
void check_members(const ojson& obj, std::initializer_list<const char*> allowed, const std::string& where)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        for (const char* a : allowed)
            if (it.key() == a) known = true;
        if (!known) throw SeedError(where + ": unknown member \"" + it.key() + "\"");
    }
}

// Expects a body that has been through body_of: contentType is compared with lower-case "html",
// and anything else is treated as plain text.
std::string preview_of(const ojson& body)
{
    std::string content = str_member(body, "content");
    std::string text = str_member(body, "contentType") == "html" ? html_to_text(content) : collapse_space(content);
    return utf8_prefix(text, PREVIEW_LENGTH);
}

// {"contentType": "html"|"text", "content"} from a string or a body object in any case.
std::optional<ojson> body_of(const ojson& v)
{
    // A null value is an empty text body, and a bare string is taken as text even if it holds
    // tags. Numbers, lists and unknown content types give nullopt, which the caller turns into its
    // own kind of error: SeedError in message_from_input, a 400 in send_mail and create_draft.
    if (v.is_null()) return ojson{{"contentType", "text"}, {"content", ""}};
    if (v.is_string()) return ojson{{"contentType", "text"}, {"content", v}};
    if (!v.is_object()) return std::nullopt;
    const ojson* type = member(v, "contentType");
    const ojson* content = member(v, "content");
    if ((type && !type->is_string() && !type->is_null()) || (content && !content->is_string() && !content->is_null()))
        return std::nullopt;
    // Lower-casing here is what lets preview_of and forward_body test for "html" exactly: "HTML"
    // in a request is stored as "html". A null contentType counts as text, and null content as an
    // empty string.
    std::string t = type && type->is_string() ? to_lower(type->get<std::string>()) : "text";
    if (t != "html" && t != "text") return std::nullopt;
    return ojson{{"contentType", t}, {"content", content && content->is_string() ? content->get<std::string>() : ""}};
}

// Reads the wrapped form that Store::recipient builds. Without an "emailAddress" member the result
// is empty.
std::string address_of(const ojson& recipient)
{
    const ojson* ea = member(recipient, "emailAddress");
    return ea ? str_member(*ea, "address") : std::string();
}

// Gives later code a set of members to rely on: forward_body and deliver index "body",
// "toRecipients" and others directly on const objects, where the key has to exist. Any new way of
// making messages should start here too. The caller and file_message then fill in ids, times and
// the change key.
ojson blank_message()
{
    ojson m = ojson::object();
    for (const char* k : {"@odata.etag", "id", "createdDateTime", "lastModifiedDateTime", "changeKey"}) m[k] = "";
    m["categories"] = ojson::array();
    m["receivedDateTime"] = "";
    m["sentDateTime"] = "";
    m["hasAttachments"] = false;
    m["internetMessageId"] = "";
    m["subject"] = "";
    m["bodyPreview"] = "";
    m["importance"] = "normal";
    m["parentFolderId"] = "";
    m["conversationId"] = "";
    m["isDeliveryReceiptRequested"] = false;
    m["isReadReceiptRequested"] = false;
    m["isRead"] = false;
    m["isDraft"] = false;
    m["inferenceClassification"] = "focused";
    m["body"] = ojson{{"contentType", "text"}, {"content", ""}};
    m["sender"] = nullptr;
    m["from"] = nullptr;
    m["toRecipients"] = ojson::array();
    m["ccRecipients"] = ojson::array();
    m["bccRecipients"] = ojson::array();
    m["replyTo"] = ojson::array();
    m["flag"] = ojson{{"flagStatus", "notFlagged"}};
    return m;
}

// Inline parts do not count: a message whose one attachment is an inline picture reports false.
// file_message calls this, so `attachments` has to be complete before a message is filed.
void set_attachment_flag(StoredMessage& msg)
{
    bool any = false;
    for (const auto& a : msg.attachments)
        if (!truth_member(a, "isInline", false)) any = true;
    msg.resource["hasAttachments"] = any;
}

// The HTML body of a forward: the comment, the original's header block and its body, so
// anything hidden in the original (such as a routing marker) travels with it.
std::string forward_body(const std::string& comment, const ojson& original)
{
    // Joins recipients as "name <address>" with "; " between them. The address stands alone when
    // the name is empty or equal to it. Escaping keeps the angle brackets from being read as a
    // tag.
    auto names = [](const ojson& list) {
        std::string out;
        if (!list.is_array()) return out;
        for (const auto& r : list) {
            if (!out.empty()) out += "; ";
            const ojson* ea = member(r, "emailAddress");
            std::string name = ea ? str_member(*ea, "name") : "";
            std::string addr = address_of(r);
            out += html_escape(name.empty() || name == addr ? addr : name + " <" + addr + ">");
        }
        return out;
    };
    std::string from;
    // "from" stays null when the input gave none, and the forward then has an empty From line
    // instead of failing. The one sender is wrapped in a list because `names` takes lists.
    if (const ojson* f = member(original, "from"); f && f->is_object()) from = names(ojson::array({*f}));
    const ojson& body = original["body"];
    std::string content = str_member(body, "content");
    std::string inner;
    if (str_member(body, "contentType") == "html") {
        // Keep what is inside <body> so the result stays one document.
        std::string lower = to_lower(content);
        // Offsets found in the lower-cased copy are applied to the original text, so to_lower must
        // leave the length unchanged. For "<body>Hi</body>" the opening tag ends at 5 and the
        // closing one starts at 8, so substr(6, 2) gives "Hi".
        auto open = lower.find("<body");
        auto open_end = open == std::string::npos ? std::string::npos : lower.find('>', open);
        auto close = lower.rfind("</body>");
        // Without an opening tag that is closed and followed by "</body>", the whole content is
        // used as it is.
        if (open_end != std::string::npos && close != std::string::npos && close > open_end)
            inner = content.substr(open_end + 1, close - open_end - 1);
        else
            inner = content;
    } else {
        // Escaping comes before the breaks are made, or the <br> tags would be escaped as well.
        // Dropping "\r" makes a CRLF pair end up as a single <br>. The comment below gets the same
        // treatment.
        for (char c : html_escape(content)) {
            if (c == '\n') inner += "<br>";
            else if (c != '\r') inner += c;
        }
    }
    std::string out = "<html><body><div>";
    for (char c : html_escape(comment)) {
        if (c == '\n') out += "<br>";
        else if (c != '\r') out += c;
    }
    out += "</div><hr><div id=\"divRplyFwdMsg\"><b>From:</b> " + from;
    out += "<br><b>Sent:</b> " + html_escape(str_member(original, "sentDateTime"));
    out += "<br><b>To:</b> " + names(original["toRecipients"]);
    if (const ojson& cc = original["ccRecipients"]; cc.is_array() && !cc.empty()) out += "<br><b>Cc:</b> " + names(cc);
    out += "<br><b>Subject:</b> " + html_escape(str_member(original, "subject")) + "</div><br>";
    out += inner;
    out += "</body></html>";
    return out;
}

}  // namespace

bool Store::is_message_property(const std::string& name)
{
    for (const char* p : MESSAGE_PROPERTIES)
        if (name == p) return true;
    return false;
}

ojson select_properties(const ojson& resource, const std::vector<std::string>& select)
{
    // No selection means the whole resource. Otherwise the id and etag come along unasked, and a
    // selected name that the resource lacks appears as null: asking for "subject" and "webLink"
    // gives four members, with "webLink" null.
    if (select.empty()) return resource;
    ojson out = ojson::object();
    for (auto it = resource.begin(); it != resource.end(); ++it) {
        bool wanted = it.key() == "@odata.etag" || it.key() == "id"
                   || std::find(select.begin(), select.end(), it.key()) != select.end();
        if (wanted) out[it.key()] = it.value();
    }
    for (const auto& s : select)
        if (!out.contains(s)) out[s] = nullptr;
    return out;
}

// ---- seed ---------------------------------------------------------------------------------

Store::Store(const ojson& seed)
{
    if (!seed.is_object()) throw SeedError("the seed is not a JSON object");
    check_members(seed, {"signed_in_user", "tenant_id", "mailboxes", "sign_in"}, "seed");

    const ojson* user = member(seed, "signed_in_user");
    if (!user || !user->is_object()) throw SeedError("seed: \"signed_in_user\" must be an object with \"mail\"");
    check_members(*user, {"id", "displayName", "mail", "userPrincipalName"}, "seed.signed_in_user");
    // A user without "mail" (no mailbox licence of their own) is known by the principal name.
    me_has_mail_ = !is_blank(str_member(*user, "mail"));
    // These fields have to be set before the first add_mailbox call, which compares addresses with
    // me_address_ and takes me_id_ for the signed-in mailbox. me_address_ is also the source of
    // the defaults for principal name, display name, account id and tenant id.
    me_address_ = trim(me_has_mail_ ? str_member(*user, "mail") : str_member(*user, "userPrincipalName"));
    if (me_address_.find('@') == std::string::npos)
        throw SeedError("seed.signed_in_user: \"mail\" (or, without it, \"userPrincipalName\") must be an email address");
    me_upn_ = str_member(*user, "userPrincipalName", me_address_);
    me_name_ = str_member(*user, "displayName", me_address_.substr(0, me_address_.find('@')));
    me_id_ = str_member(*user, "id", name_guid("user:" + key_of(me_address_)));
    tenant_id_ = str_member(seed, "tenant_id", name_guid("tenant:" + key_of(me_address_)));

    if (const ojson* sign_in = member(seed, "sign_in")) {
        if (!sign_in->is_object()) throw SeedError("seed: \"sign_in\" must be an object");
        check_members(*sign_in, {"pending_polls", "declined"}, "seed.sign_in");
        if (const ojson* n = member(*sign_in, "pending_polls")) {
            // The range is checked on the value that to_int returns, before the cast to int below,
            // so a huge number is refused and not cut down to a smaller one.
            auto polls = n->is_number_integer() ? to_int(*n) : std::nullopt;
            if (!polls || *polls < 0 || *polls > 1000)
                throw SeedError("seed.sign_in: \"pending_polls\" must be a whole number from 0 to 1000");
            sign_in_pending_polls_ = static_cast<int>(*polls);
        }
        if (const ojson* d = member(*sign_in, "declined")) {
            if (!d->is_boolean()) throw SeedError("seed.sign_in: \"declined\" must be true or false");
            sign_in_declined_ = d->get<bool>();
        }
    }

    const ojson* boxes = member(seed, "mailboxes");
    if (boxes && !boxes->is_array()) throw SeedError("seed: \"mailboxes\" must be a list");
    // Two passes: every address is known before messages are read, so recipient names resolve.
    for (std::size_t i = 0; boxes && i < boxes->size(); ++i) {
        const ojson& b = (*boxes)[i];
        std::string where = "seed.mailboxes[" + std::to_string(i) + "]";
        if (!b.is_object()) throw SeedError(where + " is not an object");
        check_members(b, {"address", "displayName", "folders", "inbox", "send_refused"}, where);
        std::string address = trim(str_member(b, "address"));
        if (address.find('@') == std::string::npos) throw SeedError(where + ": \"address\" must be an email address");
        // find_mailbox ignores letter case and outer spaces, so the same address in another
        // spelling also counts as listed twice.
        if (find_mailbox(address)) throw SeedError(where + ": mailbox " + address + " is listed twice");
        Mailbox& added = add_mailbox(address, str_member(b, "displayName"));
        if (const ojson* refused = member(b, "send_refused")) {
            if (!refused->is_boolean()) throw SeedError(where + ": \"send_refused\" must be true or false");
            added.send_refused = refused->get<bool>();
        }
    }
    // The signed-in user gets a mailbox even if the seed does not list one, so lookups by that
    // address succeed. When the seed does list it, its display name comes from that entry and not
    // from "signed_in_user".
    if (!find_mailbox(me_address_)) add_mailbox(me_address_, me_name_);

    for (std::size_t i = 0; boxes && i < boxes->size(); ++i) {
        const ojson& b = (*boxes)[i];
        std::string where = "seed.mailboxes[" + std::to_string(i) + "]";
        // The address is read again untrimmed, which still finds the mailbox because key_of trims
        // both sides of the comparison.
        Mailbox& mb = mailbox(str_member(b, "address"));
        // Copied as a string because adding folders below may move the Folder that holds it. The
        // lookup finds one because add_mailbox has made the inbox.
        std::string inbox_id = find_folder(mb, "inbox")->id;
        // Each message is filed before the next is read, because message_from_input looks for a
        // repeated id among the messages already filed. Parsing a whole list first would miss
        // duplicates within it.
        auto load_messages = [&](const ojson* list, const std::string& folder_id, const std::string& list_where) {
            if (!list) return;
            if (!list->is_array()) throw SeedError(list_where + " must be a list");
            // Taken once per list so that the default times are evenly spaced. For three messages
            // they are base - 120, base - 60 and base: k = 0 gives base - 3 * 60 + 60, and k = 2
            // gives base - 1 * 60 + 60.
            std::int64_t base = now();
            for (std::size_t k = 0; k < list->size(); ++k) {
                std::string at = list_where + "[" + std::to_string(k) + "]";
                // Without a time the list reads oldest first, a minute apart, the last one now.
                auto default_time = base - static_cast<std::int64_t>(list->size() - k) * 60 + 60;
                StoredMessage msg = message_from_input((*list)[k], at, default_time);
                Mailbox& owner = mailbox(mb.address);
                file_message(owner, *find_folder(owner, folder_id), std::move(msg));
            }
        };
        if (const ojson* folders = member(b, "folders")) {
            if (!folders->is_array()) throw SeedError(where + ".folders must be a list");
            for (std::size_t k = 0; k < folders->size(); ++k) {
                const ojson& f = (*folders)[k];
                std::string at = where + ".folders[" + std::to_string(k) + "]";
                // A plain string stands for an empty folder of that name; an object may carry
                // messages as well.
                std::string name = f.is_string() ? f.get<std::string>() : str_member(f, "displayName");
                if (f.is_object()) check_members(f, {"displayName", "messages"}, at);
                if (is_blank(name)) throw SeedError(at + " needs a display name");
                // The comparison covers siblings under the inbox, trimmed and without letter case.
                // A seeded folder may therefore share its name with a top-level one such as
                // "Archive".
                for (const auto& existing : mb.folders)
                    if (existing.parent_id == inbox_id && trim_lower(existing.display_name) == trim_lower(name))
                        throw SeedError(at + ": folder \"" + name + "\" is listed twice");
                Folder& folder = add_folder(mb, inbox_id, name, "");
                std::string folder_id = folder.id;
                if (f.is_object()) load_messages(member(f, "messages"), folder_id, at + ".messages");
            }
        }
        load_messages(member(b, "inbox"), inbox_id, where + ".inbox");
    }
}

// Does not look for an existing mailbox with the same address; the constructor does that before
// calling. Use the returned reference before adding another mailbox, which may move the stored
// ones.
Mailbox& Store::add_mailbox(const std::string& address, const std::string& display_name)
{
    Mailbox mb;
    mb.address = address;
    mb.display_name = is_blank(display_name) ? address.substr(0, address.find('@')) : display_name;
    // The signed-in user's mailbox takes me_id_, so the account and its mailbox carry one id.
    // Other ids are derived from the address and come out the same on each run.
    mb.id = key_of(address) == key_of(me_address_) && !me_id_.empty() ? me_id_ : name_guid("user:" + key_of(address));
    // The root is only an id that top-level folders name as their parent; no Folder entry stands
    // for it.
    mb.root_id = new_item_id("AQMkAGE1");
    mailboxes_.push_back(std::move(mb));
    // `mb` has been moved from at this point, so the folders must be added to the stored object.
    Mailbox& added = mailboxes_.back();
    for (const auto& wk : WELL_KNOWN_FOLDERS) add_folder(added, added.root_id, wk.display, wk.name);
    return added;
}

// An empty `well_known` marks an ordinary folder, which is found by id alone and may be deleted.
// Names are not checked here: the constructor and create_folder refuse duplicates before calling.
// The returned reference may stop being valid when another folder is added.
Folder& Store::add_folder(Mailbox& mb, const std::string& parent_id, const std::string& name, const std::string& well_known)
{
    Folder f;
    f.id = new_item_id("AQMkAGE1");
    f.display_name = name;
    f.parent_id = parent_id;
    f.well_known = well_known;
    mb.folders.push_back(std::move(f));
    return mb.folders.back();
}

// ---- lookups ------------------------------------------------------------------------------

Mailbox* Store::find_mailbox(const std::string& address)
{
    std::string key = key_of(address);
    for (auto& mb : mailboxes_)
        if (key_of(mb.address) == key) return &mb;
    return nullptr;
}

const Mailbox* Store::find_mailbox(const std::string& address) const
{
    // The search changes nothing, so going through the non-const version by a cast keeps a single
    // matching rule for both.
    return const_cast<Store*>(this)->find_mailbox(address);
}

// The form for requests, where an unknown address is an error. deliver and recipient use
// find_mailbox instead, because for them an address that is not hosted is a normal case.
Mailbox& Store::mailbox(const std::string& address)
{
    if (Mailbox* mb = find_mailbox(address)) return *mb;
    throw ApiError(404, "ErrorInvalidUser", "The requested user '" + address + "' is invalid.");
}

const Mailbox& Store::mailbox(const std::string& address) const { return const_cast<Store*>(this)->mailbox(address); }

bool Store::hosts(const std::string& address) const { return find_mailbox(address) != nullptr; }

// Tries an exact id match first, then a well-known name in any letter case, so "Inbox" and "inbox"
// both work. Display names are not searched.
Folder* Store::find_folder(Mailbox& mb, const std::string& ref)
{
    for (auto& f : mb.folders)
        if (f.id == ref) return &f;
    // Ordinary folders have an empty well_known, so the loop below skips them; otherwise an empty
    // reference would match the first of them.
    std::string lower = to_lower(ref);
    for (auto& f : mb.folders)
        if (!f.well_known.empty() && f.well_known == lower) return &f;
    return nullptr;
}

const Folder* Store::find_folder(const Mailbox& mb, const std::string& ref) const
{
    return const_cast<Store*>(this)->find_folder(const_cast<Mailbox&>(mb), ref);
}

Folder& Store::folder_or_throw(Mailbox& mb, const std::string& ref)
{
    if (Folder* f = find_folder(mb, ref)) return *f;
    throw not_found();
}

const Folder& Store::folder_or_throw(const Mailbox& mb, const std::string& ref) const
{
    return const_cast<Store*>(this)->folder_or_throw(const_cast<Mailbox&>(mb), ref);
}

// Scans the folders of this mailbox, so the id of a message in another mailbox ends in a 404. The
// result is a folder pointer and an index, which adding or removing messages or folders can make
// stale: use it at once or locate again.
Store::Located Store::locate(Mailbox& mb, const std::string& id)
{
    for (auto& f : mb.folders)
        for (std::size_t i = 0; i < f.messages.size(); ++i)
            if (f.messages[i].resource["id"] == id) return {&f, i};
    throw not_found();
}

const StoredMessage& Store::message_or_throw(const Mailbox& mb, const std::string& id) const
{
    Located at = const_cast<Store*>(this)->locate(const_cast<Mailbox&>(mb), id);
    return at.folder->messages[at.index];
}

// Whole seconds, so several messages can easily have the same time; `seq` then settles their
// order.
std::int64_t Store::now() const { return static_cast<std::int64_t>(std::floor(current_clock().unix_seconds())); }

// Change key and etag are renewed together from one value, so either can serve as If-Match in
// patch_message: for key K the etag is W/"K". Values that a client read before the change no
// longer match.
void Store::touch(StoredMessage& msg, std::int64_t now)
{
    std::string ck = new_change_key();
    msg.resource["changeKey"] = ck;
    msg.resource["@odata.etag"] = "W/\"" + ck + "\"";
    msg.resource["lastModifiedDateTime"] = iso_utc(now);
}

// ---- recipients and message input ---------------------------------------------------------

std::optional<ojson> Store::recipient(const ojson& value) const
{
    // Accepts a bare address, a flat {"name", "address"} or Graph's {"emailAddress": {...}}, and
    // returns the last form for all three. The address is trimmed and must contain an "@"; its
    // form is not checked further.
    std::string address, name;
    if (value.is_string()) {
        address = value.get<std::string>();
    } else if (value.is_object()) {
        const ojson* ea = member(value, "emailAddress");
        const ojson& src = ea && ea->is_object() ? *ea : value;
        address = str_member(src, "address");
        name = str_member(src, "name");
    } else {
        return std::nullopt;
    }
    address = trim(address);
    if (address.empty() || address.find('@') == std::string::npos) return std::nullopt;
    // A missing name is taken from the hosted mailbox with that address, or else is the address
    // itself.
    if (name.empty()) {
        const Mailbox* mb = find_mailbox(address);
        name = mb ? mb->display_name : address;
    }
    return ojson{{"emailAddress", ojson{{"name", name}, {"address", address}}}};
}

// `request` picks the error type: ApiError for Graph requests, SeedError for seed and injected
// messages, with `where` naming the place. One bad entry fails the whole list. Null gives an empty
// list, and a single value is treated as a list of one. Repeated addresses are kept here; deliver
// passes over them.
ojson Store::recipient_list(const ojson& value, const std::string& where, bool request) const
{
    ojson out = ojson::array();
    if (value.is_null()) return out;
    ojson list = value.is_array() ? value : ojson::array({value});
    for (const auto& v : list) {
        auto r = recipient(v);
        if (!r) {
            if (request)
                throw ApiError(400, "ErrorInvalidRecipients",
                               "At least one recipient isn't valid., Recipient '" + text_of(v) + "' isn't resolved.");
            throw SeedError(where + ": " + text_of(v) + " is not a recipient with an email address");
        }
        out.push_back(*r);
    }
    return out;
}

ojson Store::mailbox_recipient(const Mailbox& mb) const
{
    return ojson{{"emailAddress", ojson{{"name", mb.display_name}, {"address", mb.address}}}};
}

// Turns attachment input into the stored form. A request must name "@odata.type" and give
// "contentBytes" for a file. Seed and injected input may leave the type out, meaning a file, and
// may give readable "content" instead, which is encoded here.
ojson Store::attachments_from_input(const ojson& list, const std::string& where, bool request) const
{
    // For a request the error is returned and the caller's `throw` raises it. Otherwise the lambda
    // throws SeedError itself and the caller's `throw` is not reached. One expression at the call
    // site can so raise either type.
    auto fail = [&](const std::string& why) -> ApiError {
        if (request) return bad_request(why);
        throw SeedError(where + ": " + why);
    };
    ojson out = ojson::array();
    if (list.is_null()) return out;
    if (!list.is_array()) throw fail("attachments must be a list");
    std::string stamp = iso_utc(now());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ojson& in = list[i];
        if (!in.is_object()) throw fail("attachment " + std::to_string(i) + " is not an object");
        if (!request)
            check_members(in, {"@odata.type", "name", "contentType", "contentBytes", "content", "isInline", "contentId"},
                          where + "[" + std::to_string(i) + "]");
        std::string type = str_member(in, "@odata.type", request ? "" : FILE_ATTACHMENT);
        if (type.empty()) throw fail("attachment " + std::to_string(i) + " has no \"@odata.type\"");
        if (type.rfind("#", 0) != 0) type = "#" + type;
        ojson a = ojson::object();
        a["@odata.type"] = type;
        a["id"] = new_item_id("AAMkAGE1AAAT");
        a["lastModifiedDateTime"] = stamp;
        a["name"] = str_member(in, "name");
        const ojson* ct = member(in, "contentType");
        a["contentType"] = ct && ct->is_string() ? *ct : ojson(nullptr);
        std::int64_t size = 0;
        std::string bytes64;
        // The size is the decoded length, not that of the base64 text: eight base64 characters
        // ending in one "=" are 5 bytes. Types other than a file are kept with size 0 and without
        // content members.
        if (type == FILE_ATTACHMENT) {
            if (const ojson* cb = member(in, "contentBytes"); cb && cb->is_string()) {
                bytes64 = cb->get<std::string>();
                auto raw = base64_decode(bytes64);
                if (!raw) throw fail("contentBytes of attachment '" + str_member(in, "name") + "' is not base64");
                size = static_cast<std::int64_t>(raw->size());
            } else if (const ojson* text = member(in, "content"); !request && text && text->is_string()) {
                bytes64 = base64_encode(text->get<std::string>());
                size = static_cast<std::int64_t>(text->get<std::string>().size());
            } else {
                throw fail("file attachment '" + str_member(in, "name") + "' has no contentBytes");
            }
        }
        a["size"] = size;
        a["isInline"] = truth_member(in, "isInline", false);
        if (type == FILE_ATTACHMENT) {
            const ojson* cid = member(in, "contentId");
            a["contentId"] = cid && cid->is_string() ? *cid : ojson(nullptr);
            a["contentLocation"] = nullptr;
            a["contentBytes"] = bytes64;
        }
        out.push_back(std::move(a));
    }
    return out;
}

// Builds a message without storing it; the caller files it. Problems are reported as SeedError
// both for the seed and for injected mail, and inject translates them.
StoredMessage Store::message_from_input(const ojson& in, const std::string& where, std::int64_t default_received)
{
    if (!in.is_object()) throw SeedError(where + " is not an object");
    check_members(in,
                  {"id", "subject", "from", "toRecipients", "ccRecipients", "bccRecipients", "replyTo", "body",
                   "isRead", "receivedDateTime", "sentDateTime", "internetMessageId", "conversationId", "importance",
                   "categories", "attachments"},
                  where);
    StoredMessage msg;
    ojson& m = msg.resource = blank_message();
    std::string id = str_member(in, "id");
    if (member(in, "id") && is_blank(id)) throw SeedError(where + ": \"id\" must be a non-empty string");
    // A given id must be unused in all mailboxes, not just the one being filled. A generated id
    // skips the comparison, as `id` is empty then.
    for (const auto& mb : mailboxes_)
        for (const auto& f : mb.folders)
            for (const auto& other : f.messages)
                if (!id.empty() && other.resource["id"] == id) throw SeedError(where + ": id " + id + " is used twice");
    m["id"] = id.empty() ? new_message_id() : id;

    // An absent member takes the fallback, but text that is present and cannot be read as a time
    // is an error, so a typing mistake does not silently become a default.
    auto time_member = [&](const char* key, std::int64_t fallback) {
        const ojson* t = member(in, key);
        if (!t) return fallback;
        auto parsed = t->is_string() ? parse_iso(t->get<std::string>()) : std::nullopt;
        if (!parsed) throw SeedError(where + ": \"" + key + "\" must be an ISO 8601 time such as 2026-12-15T13:10:00Z");
        return *parsed;
    };
    // list_messages sorts by this number while clients read the string, so both must come from the
    // same value. The sent time falls back to the received time.
    msg.received = time_member("receivedDateTime", default_received);
    std::int64_t sent = time_member("sentDateTime", msg.received);
    m["createdDateTime"] = iso_utc(msg.received);
    m["receivedDateTime"] = iso_utc(msg.received);
    m["sentDateTime"] = iso_utc(sent);

    if (const ojson* s = member(in, "subject")) {
        if (!s->is_string() && !s->is_null()) throw SeedError(where + ": \"subject\" must be text");
        m["subject"] = s->is_string() ? *s : ojson("");
    }
    if (const ojson* b = member(in, "body")) {
        auto body = body_of(*b);
        if (!body) throw SeedError(where + ": \"body\" must be text or {\"contentType\": \"html\"|\"text\", \"content\"}");
        m["body"] = *body;
    }
    // Derived from the body, so it has to come after the body is set.
    m["bodyPreview"] = preview_of(m["body"]);
    if (const ojson* f = member(in, "from"); f && !f->is_null()) {
        auto r = recipient(*f);
        if (!r) throw SeedError(where + ": \"from\" needs an email address");
        m["from"] = *r;
        m["sender"] = *r;
    }
    for (const char* key : {"toRecipients", "ccRecipients", "bccRecipients", "replyTo"})
        if (const ojson* list = member(in, key)) m[key] = recipient_list(*list, where + "." + key, false);
    if (const ojson* r = member(in, "isRead")) {
        if (!r->is_boolean()) throw SeedError(where + ": \"isRead\" must be true or false");
        m["isRead"] = *r;
    }
    for (const char* key : {"internetMessageId", "conversationId", "importance"}) {
        const ojson* v = member(in, key);
        if (v && !v->is_string()) throw SeedError(where + ": \"" + key + "\" must be text");
    }
    // Giving the same conversationId to several input messages puts them in one thread; without it
    // each message starts its own.
    m["internetMessageId"] = str_member(in, "internetMessageId", new_internet_message_id());
    m["conversationId"] = str_member(in, "conversationId", new_conversation_id());
    m["importance"] = str_member(in, "importance", "normal");
    if (const ojson* c = member(in, "categories")) {
        if (!c->is_array() || std::any_of(c->begin(), c->end(), [](const ojson& x) { return !x.is_string(); }))
            throw SeedError(where + ": \"categories\" must be a list of text");
        m["categories"] = *c;
    }
    if (const ojson* a = member(in, "attachments")) msg.attachments = attachments_from_input(*a, where + ".attachments", false);
    return msg;
}

// The last step for a new message. The caller must already have set "id", `received` and the
// attachments; this fills in what depends on the folder and the moment. `msg` is moved into the
// folder, so a caller that needs the finished form reads it back, as inject and create_draft do.
void Store::file_message(Mailbox& mb, Folder& folder, StoredMessage msg)
{
    (void)mb;
    // Rises with each filing across all mailboxes. list_messages uses it to put the later of two
    // messages with equal times first.
    msg.seq = next_seq_++;
    msg.resource["parentFolderId"] = folder.id;
    set_attachment_flag(msg);
    std::string ck = new_change_key();
    msg.resource["changeKey"] = ck;
    msg.resource["@odata.etag"] = "W/\"" + ck + "\"";
    msg.resource["lastModifiedDateTime"] = iso_utc(now());
    folder.messages.push_back(std::move(msg));
}

// ---- reads --------------------------------------------------------------------------------

ojson Store::signed_in_user() const
{
    // "mail" is null for an account known by its principal name, even though me_address_ then
    // holds that name and a mailbox exists under it.
    return ojson{{"id", me_id_},
                 {"displayName", me_name_},
                 {"mail", me_has_mail_ ? ojson(me_address_) : ojson(nullptr)},
                 {"userPrincipalName", me_upn_}};
}

ojson Store::user(const std::string& address) const
{
    const Mailbox& mb = mailbox(address);
    // The signed-in user is answered from the seed's own fields, because their principal name may
    // differ from the address and their mail may be null. For other mailboxes the address serves
    // as both.
    if (key_of(mb.address) == key_of(me_address_)) return signed_in_user();
    return ojson{{"id", mb.id}, {"displayName", mb.display_name}, {"mail", mb.address}, {"userPrincipalName", mb.address}};
}

// Counts are worked out on each call, so there are no stored totals to update when messages or
// folders change. "childFolderCount" covers direct children, hidden ones included.
ojson Store::folder_resource(const Mailbox& mb, const Folder& f) const
{
    int children = 0, unread = 0;
    for (const auto& other : mb.folders)
        if (other.parent_id == f.id) ++children;
    for (const auto& m : f.messages)
        if (!truth_member(m.resource, "isRead", false)) ++unread;
    return ojson{{"id", f.id},
                 {"displayName", f.display_name},
                 {"parentFolderId", f.parent_id},
                 {"childFolderCount", children},
                 {"unreadItemCount", unread},
                 {"totalItemCount", f.messages.size()},
                 {"isHidden", f.hidden}};
}

ojson Store::list_folders(const std::string& address, const std::string& parent, const FolderQuery& query) const
{
    const Mailbox& mb = mailbox(address);
    // An empty parent means the mailbox root, which has no Folder entry and so cannot be looked
    // up.
    std::string parent_id = parent.empty() ? mb.root_id : folder_or_throw(mb, parent).id;
    ojson value = ojson::array();
    for (const auto& f : mb.folders) {
        // Direct children only; to go deeper a caller asks again with a child as the parent.
        if (f.parent_id != parent_id || (f.hidden && !query.include_hidden)) continue;
        if (query.display_name && to_lower(f.display_name) != to_lower(*query.display_name)) continue;
        value.push_back(folder_resource(mb, f));
    }
    return ojson{{"value", value}};
}

ojson Store::get_folder(const std::string& address, const std::string& folder, const std::string& expand_property) const
{
    const Mailbox& mb = mailbox(address);
    const Folder& f = folder_or_throw(mb, folder);
    ojson out = folder_resource(mb, f);
    // set_properties keeps ids unique without regard to letter case, so at most one entry can
    // match here.
    if (!expand_property.empty()) {
        // Graph leaves the member out when the folder does not carry the property.
        for (const auto& [id, value] : f.properties)
            if (to_lower(id) == to_lower(expand_property))
                out["singleValueExtendedProperties"] = ojson::array({ojson{{"id", id}, {"value", value}}});
    }
    return out;
}

MessagePage Store::list_messages(const std::string& address, const std::string& folder, const ListOptions& options) const
{
    const Mailbox& mb = mailbox(address);
    const Folder& f = folder_or_throw(mb, folder);
    // Graph lists a folder newest first when no order is asked for.
    std::vector<const StoredMessage*> order;
    for (const auto& m : f.messages) {
        if (options.with_property) {
            // The property id matches in any letter case, but the value has to be exactly equal.
            const auto& [id, value] = *options.with_property;
            bool has = std::any_of(m.properties.begin(), m.properties.end(), [&](const auto& p) {
                return to_lower(p.first) == to_lower(id) && p.second == value;
            });
            if (!has) continue;
        }
        order.push_back(&m);
    }
    // Among messages of the same second the one filed later comes first. `seq` differs between
    // messages, so the order is fully determined and pages do not shift between calls while the
    // folder is unchanged.
    std::sort(order.begin(), order.end(), [](const StoredMessage* a, const StoredMessage* b) {
        return a->received != b->received ? a->received > b->received : a->seq > b->seq;
    });
    MessagePage page;
    // Negative values count as 0. With 12 messages, skip 10 and top 5, the loop gives items 10 and
    // 11, and `more` is 12 > 15, false. With 20 messages it gives items 10 to 14, and `more` is
    // true.
    auto skip = static_cast<std::size_t>(std::max(0, options.skip));
    auto top = static_cast<std::size_t>(std::max(0, options.top));
    for (std::size_t i = skip; i < order.size() && i < skip + top; ++i)
        page.value.push_back(select_properties(order[i]->resource, options.select));
    page.more = order.size() > skip + top;
    return page;
}

ojson Store::get_message(const std::string& address, const std::string& id, const std::vector<std::string>& select) const
{
    return select_properties(message_or_throw(mailbox(address), id).resource, select);
}

ojson Store::list_attachments(const std::string& address, const std::string& id) const
{
    // Attachments are kept beside the resource and not in it, so get_message does not return them;
    // this call does, contents included.
    return ojson{{"value", message_or_throw(mailbox(address), id).attachments}};
}

// ---- changes ------------------------------------------------------------------------------

void Store::refuse_unless_may_send(const Mailbox& sender) const
{
    // send_mail and forward call this before they look at the body, so a refused sender gets the
    // 403 even when the request is also malformed. send_draft is covered through send_mail.
    if (!sender.send_refused) return;
    throw ApiError(403, "ErrorSendAsDenied",
                   "The user account which was used to submit this request does not have the right to send mail on "
                   "behalf of the specified sending account., Cannot submit message.");
}

ojson Store::create_folder(const std::string& address, const std::string& parent, const ojson& body)
{
    Mailbox& mb = mailbox(address);
    std::string parent_id = parent.empty() ? mb.root_id : folder_or_throw(mb, parent).id;
    const ojson* name = member(body, "displayName");
    if (!name || !name->is_string() || is_blank(name->get<std::string>()))
        throw ApiError(400, "ErrorInvalidRequest", "The folder needs a non-empty displayName.");
    std::string display = name->get<std::string>();
    const ojson* hidden = member(body, "isHidden");
    if (hidden && !hidden->is_boolean()) throw bad_request("\"isHidden\" must be true or false.");
    // Hidden folders count: a name is taken whether anybody can see the folder or not.
    for (const auto& f : mb.folders)
        if (f.parent_id == parent_id && trim_lower(f.display_name) == trim_lower(display))
            throw ApiError(409, "ErrorFolderExists", "A folder with the specified name already exists., Could not create folder '" + display + "'.");
    // Properties are read into a spare Folder first, because set_properties may throw and no
    // half-made folder must be left in the mailbox.
    Folder made;
    made.hidden = hidden && hidden->get<bool>();
    if (const ojson* props = member(body, "singleValueExtendedProperties")) set_properties(made.properties, *props);
    Folder& f = add_folder(mb, parent_id, display, "");
    f.hidden = made.hidden;
    f.properties = std::move(made.properties);
    return folder_resource(mb, f);
}

// Adds or replaces entries one by one and may throw halfway, with earlier entries already written.
// Callers therefore pass the properties of a copy or of an object that is not stored yet. When a
// value is replaced, the id keeps the spelling it was first given.
void Store::set_properties(std::vector<std::pair<std::string, std::string>>& properties, const ojson& list)
{
    if (!list.is_array()) throw bad_request("\"singleValueExtendedProperties\" must be a list.");
    for (const auto& prop : list) {
        const ojson* id = member(prop, "id");
        const ojson* value = member(prop, "value");
        // Since the object must hold both "id" and "value", a size other than 2 means an extra
        // member, which is refused because it would not be kept.
        if (!prop.is_object() || prop.size() != 2 || !id || !id->is_string() || !value || !value->is_string())
            throw bad_request("Each extended property must be {\"id\", \"value\"} with text values.");
        if (!is_named_string_property(id->get<std::string>()))
            throw ApiError(400, "ErrorInvalidProperty",
                           "The extended property id '" + id->get<std::string>() + "' is not valid.");
        bool replaced = false;
        for (auto& [kept_id, kept_value] : properties)
            if (to_lower(kept_id) == to_lower(id->get<std::string>())) {
                kept_value = value->get<std::string>();
                replaced = true;
            }
        if (!replaced) properties.emplace_back(id->get<std::string>(), value->get<std::string>());
    }
}

ojson Store::patch_folder(const std::string& address, const std::string& folder, const ojson& body)
{
    Mailbox& mb = mailbox(address);
    Folder& f = folder_or_throw(mb, folder);
    if (!body.is_object() || body.empty()) throw bad_request("The request body must be a JSON object with changes.");
    for (const auto& [key, value] : body.items())
        if (key != "displayName" && key != "singleValueExtendedProperties")
            throw bad_request("The sandbox does not change the folder property '" + key + "'.");
    // Changes go to a copy, so a bad name after good properties leaves the folder as it was. Only
    // the two changeable fields are copied back below; messages, id and parent are not touched.
    Folder changed = f;
    if (const ojson* props = member(body, "singleValueExtendedProperties")) set_properties(changed.properties, *props);
    if (const ojson* name = member(body, "displayName")) {
        if (!name->is_string() || is_blank(name->get<std::string>()))
            throw ApiError(400, "ErrorInvalidRequest", "The folder needs a non-empty displayName.");
        // The folder itself is left out of the comparison, so a rename that alters only letter
        // case is allowed.
        for (const auto& other : mb.folders)
            if (other.id != f.id && other.parent_id == f.parent_id
                && trim_lower(other.display_name) == trim_lower(name->get<std::string>()))
                throw ApiError(409, "ErrorFolderExists", "A folder with the specified name already exists.");
        changed.display_name = name->get<std::string>();
    }
    f.display_name = changed.display_name;
    f.properties = std::move(changed.properties);
    return folder_resource(mb, f);
}

void Store::permanently_delete_folder(const std::string& address, const std::string& folder)
{
    Mailbox& mb = mailbox(address);
    const Folder& target = folder_or_throw(mb, folder);
    if (!target.well_known.empty())
        throw ApiError(403, "ErrorDeleteDistinguishedFolder", "Distinguished folders cannot be deleted.");
    // The folder and everything below it.
    std::set<std::string> doomed{target.id};
    // Repeats until a pass adds nothing, because a child may be listed before its parent. With C
    // under B under A, listed as C, B, A, and A as the target, the first pass adds B, the second
    // adds C and the third ends the loop. insert().second is false for an id already in the set,
    // which is what lets it end.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& f : mb.folders)
            if (doomed.count(f.parent_id) && doomed.insert(f.id).second) grew = true;
    }
    // `doomed` holds copies of the ids, so it stays usable while folders are removed; `target`
    // must not be used from here on. Messages go with their folders and do not pass through
    // "deleteditems".
    std::erase_if(mb.folders, [&](const Folder& f) { return doomed.count(f.id) > 0; });
}

// Whatever can be refused is checked before deliver runs, so a failed send files nothing. The
// message built here is a pattern without an id of its own: deliver and save_sent_copy file copies
// of it and give each a new id.
void Store::send_mail(const std::string& address, const ojson& body)
{
    Mailbox& sender = mailbox(address);
    refuse_unless_may_send(sender);
    const ojson* message = member(body, "message");
    if (!message || !message->is_object())
        throw ApiError(400, "ErrorInvalidRequest", "The request body needs a \"message\" object.");
    // Members that are known but not read below, such as "categories", pass this test and have no
    // effect on what is sent.
    for (auto it = message->begin(); it != message->end(); ++it)
        if (!is_message_property(it.key()) && it.key() != "@odata.type")
            throw bad_request("Property '" + it.key() + "' does not exist on type 'microsoft.graph.message'.");
    const ojson* save = member(body, "saveToSentItems");
    if (save && !save->is_boolean() && !save->is_null())
        throw bad_request("saveToSentItems must be true or false.");

    std::int64_t t = now();
    StoredMessage sent;
    ojson& m = sent.resource = blank_message();
    sent.received = t;
    m["createdDateTime"] = iso_utc(t);
    m["receivedDateTime"] = iso_utc(t);
    m["sentDateTime"] = iso_utc(t);
    if (const ojson* s = member(*message, "subject")) {
        if (!s->is_string() && !s->is_null()) throw bad_request("subject must be text.");
        m["subject"] = s->is_string() ? *s : ojson("");
    }
    if (const ojson* b = member(*message, "body")) {
        auto parsed = body_of(*b);
        if (!parsed) throw bad_request("body must be {\"contentType\": \"HTML\"|\"Text\", \"content\"}.");
        m["body"] = *parsed;
    }
    m["bodyPreview"] = preview_of(m["body"]);
    m["from"] = mailbox_recipient(sender);
    m["sender"] = mailbox_recipient(sender);
    for (const char* key : {"toRecipients", "ccRecipients", "bccRecipients", "replyTo"})
        if (const ojson* list = member(*message, key)) m[key] = recipient_list(*list, key, true);
    // Looks at all three lists together, so mail with only cc or bcc recipients is accepted.
    if (m["toRecipients"].empty() && m["ccRecipients"].empty() && m["bccRecipients"].empty())
        throw ApiError(400, "ErrorInvalidRecipients",
                       "At least one recipient isn't valid., A message can't be sent because it contains no recipients.");
    if (const ojson* imp = member(*message, "importance"); imp && imp->is_string()) m["importance"] = to_lower(imp->get<std::string>());
    m["internetMessageId"] = new_internet_message_id();
    m["conversationId"] = new_conversation_id();
    // Meant for the sender's copy; deliver sets it back to false for recipients.
    m["isRead"] = true;
    if (const ojson* a = member(*message, "attachments")) sent.attachments = attachments_from_input(*a, "attachments", true);

    deliver(sender, sent, "sendMail");
    // Absent and null both mean that a copy is saved; only an explicit false prevents it.
    if (!save || save->is_null() || save->get<bool>()) save_sent_copy(sender, sent);
}

// Builds a new HTML message whatever type the original had. The original may be in any folder of
// the sender's own mailbox, and recipients are taken from "toRecipients" alone.
void Store::forward(const std::string& address, const std::string& id, const ojson& body)
{
    Mailbox& sender = mailbox(address);
    refuse_unless_may_send(sender);
    if (!body.is_object()) throw bad_request("The request body must be a JSON object.");
    const StoredMessage& original = message_or_throw(sender, id);
    const ojson* comment = member(body, "comment");
    if (comment && !comment->is_string() && !comment->is_null()) throw bad_request("comment must be text.");
    const ojson* to = member(body, "toRecipients");
    // A top-level "toRecipients" wins, even when it is empty; the list inside "message" is read
    // only when the top-level member is absent.
    if (!to) {
        if (const ojson* msg = member(body, "message")) to = member(*msg, "toRecipients");
    }
    ojson recipients = to ? recipient_list(*to, "toRecipients", true) : ojson::array();
    if (recipients.empty())
        throw ApiError(400, "ErrorInvalidRecipients",
                       "At least one recipient isn't valid., A message can't be sent because it contains no recipients.");

    std::int64_t t = now();
    StoredMessage fw;
    ojson& m = fw.resource = blank_message();
    fw.received = t;
    m["createdDateTime"] = iso_utc(t);
    m["receivedDateTime"] = iso_utc(t);
    m["sentDateTime"] = iso_utc(t);
    m["subject"] = "FW: " + str_member(original.resource, "subject");
    m["body"] = ojson{{"contentType", "html"},
                      {"content", forward_body(comment && comment->is_string() ? comment->get<std::string>() : "",
                                               original.resource)}};
    m["bodyPreview"] = preview_of(m["body"]);
    m["from"] = mailbox_recipient(sender);
    m["sender"] = mailbox_recipient(sender);
    m["toRecipients"] = recipients;
    m["internetMessageId"] = new_internet_message_id();
    // Stays in the original's thread, although the forward has an internetMessageId of its own.
    m["conversationId"] = original.resource["conversationId"];
    m["isRead"] = true;
    // The last use of `original`. It refers into a stored folder, and deliver may add to that same
    // folder when the sender is also a recipient, so nothing may read it after this point.
    fw.attachments = original.attachments;

    deliver(sender, fw, "forward");
    save_sent_copy(sender, fw);
}

// Hosted recipients get a copy in their inbox; the others go together into one outbox entry.
// `sent` is left unchanged, so the caller can pass it to save_sent_copy afterwards.
void Store::deliver(const Mailbox& sender, const StoredMessage& sent, const std::string& kind)
{
    std::vector<std::string> seen, external;
    std::string sender_address = sender.address;
    for (const char* key : {"toRecipients", "ccRecipients", "bccRecipients"}) {
        for (const auto& r : sent.resource[key]) {
            std::string address = address_of(r);
            // One delivery per address across the three lists: an address in both to and cc is
            // handled once, at its place in to. This holds for hosted and external addresses
            // alike, and the lists shown in the message stay complete.
            if (std::find(seen.begin(), seen.end(), key_of(address)) != seen.end()) continue;
            seen.push_back(key_of(address));
            Mailbox* target = find_mailbox(address);
            if (!target) {
                external.push_back(address);
                continue;
            }
            StoredMessage copy = sent;
            // Item and attachment ids are new in each copy, while internetMessageId and
            // conversationId are shared, so copies in different mailboxes can be recognised as the
            // same mail.
            copy.resource["id"] = new_message_id();
            copy.resource["isRead"] = false;
            // Recipients must not learn who was blind-copied. The sender's copy and the outbox
            // entry keep the list.
            copy.resource["bccRecipients"] = ojson::array();
            for (auto& a : copy.attachments) a["id"] = new_item_id("AAMkAGE1AAAT");
            file_message(*target, folder_or_throw(*target, "inbox"), std::move(copy));
        }
    }
    if (external.empty()) return;
    ojson attachments = ojson::array();
    ojson entry = ojson::object();
    entry["kind"] = kind;
    entry["from"] = sender_address;
    entry["to"] = external;
    entry["subject"] = sent.resource["subject"];
    entry["internetMessageId"] = sent.resource["internetMessageId"];
    entry["sentDateTime"] = sent.resource["sentDateTime"];
    entry["message"] = sent.resource;
    // An etag belongs to a filed item, and this message goes to the outbox without being filed.
    entry["message"].erase("@odata.etag");
    entry["attachments"] = sent.attachments;
    outbox_.push_back(std::move(entry));
}

// Gives the sender an item separate from those in the inboxes, so reading, changing or moving one
// does not affect the other, even for mail sent to oneself.
void Store::save_sent_copy(Mailbox& sender, const StoredMessage& sent)
{
    StoredMessage copy = sent;
    copy.resource["id"] = new_message_id();
    copy.resource["isRead"] = true;
    for (auto& a : copy.attachments) a["id"] = new_item_id("AAMkAGE1AAAT");
    file_message(sender, folder_or_throw(sender, "sentitems"), std::move(copy));
}

ojson Store::patch_message(const std::string& address, const std::string& id, const ojson& body, const std::string& if_match)
{
    Mailbox& mb = mailbox(address);
    Located at = locate(mb, id);
    StoredMessage& msg = at.folder->messages[at.index];
    if (!body.is_object()) throw bad_request("The request body must be a JSON object.");
    // An empty If-Match or "*" skips the test. The test comes before the body's members are
    // checked, so a stale request gets the 412 even if it also holds a bad member.
    if (!if_match.empty() && if_match != "*" && if_match != str_member(msg.resource, "@odata.etag")
        && if_match != str_member(msg.resource, "changeKey"))
        throw ApiError(412, "ErrorIrresolvableConflict",
                       "The send or update operation could not be performed because the change key passed in the "
                       "request does not match the current change key for the item.");
    // Check everything before changing anything, so a bad request leaves the message as it was.
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& key = it.key();
        const ojson& v = it.value();
        if (key == "subject") {
            if (!v.is_string() && !v.is_null()) throw bad_request("subject must be text.");
        } else if (key == "isRead") {
            if (!v.is_boolean()) throw bad_request("isRead must be true or false.");
        } else if (key == "categories") {
            if (!v.is_array() || std::any_of(v.begin(), v.end(), [](const ojson& x) { return !x.is_string(); }))
                throw bad_request("categories must be a list of text.");
        } else if (key == "importance") {
            std::string imp = v.is_string() ? to_lower(v.get<std::string>()) : "";
            if (imp != "low" && imp != "normal" && imp != "high") throw bad_request("importance must be low, normal or high.");
        } else if (key == "@odata.type" || key == "@odata.etag") {
        } else if (is_message_property(key)) {
            // Reached for names in MESSAGE_PROPERTIES that have no branch of their own, to tell
            // them apart from unknown names. "@odata.type" and "@odata.etag" are passed over above
            // without effect.
            throw ApiError(400, "ErrorInvalidProperty", "The sandbox does not change the property '" + key + "'.");
        } else {
            throw bad_request("Property '" + key + "' does not exist on type 'microsoft.graph.message'.");
        }
    }
    // The first loop has settled the types, so get<std::string>() cannot fail here. A null subject
    // is stored as empty text, and an importance of "High" as "high".
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& key = it.key();
        if (key == "subject") msg.resource["subject"] = it.value().is_string() ? it.value() : ojson("");
        else if (key == "importance") msg.resource["importance"] = to_lower(it.value().get<std::string>());
        else if (key == "isRead" || key == "categories") msg.resource[key] = it.value();
    }
    // Runs even when the body is empty or repeats the current values, so each successful patch
    // gives a new etag.
    touch(msg, now());
    return msg.resource;
}

ojson Store::move_message(const std::string& address, const std::string& id, const ojson& body)
{
    Mailbox& mb = mailbox(address);
    Located at = locate(mb, id);
    const ojson* dest = member(body, "destinationId");
    if (!dest || !dest->is_string() || is_blank(dest->get<std::string>()))
        throw ApiError(400, "ErrorInvalidRequest", "The request needs a \"destinationId\".");
    // Takes a folder id or a well-known name. The lookup comes before the message is taken out of
    // its folder, so an unknown destination leaves it in place.
    Folder* target = find_folder(mb, dest->get<std::string>());
    if (!target) throw not_found();
    StoredMessage msg = std::move(at.folder->messages[at.index]);
    // The target is also allowed to be the folder the message came from: `target` points to the
    // Folder, which stays put while its messages change.
    at.folder->messages.erase(at.folder->messages.begin() + static_cast<std::ptrdiff_t>(at.index));
    // A moved item gets a new id, as in Exchange.
    msg.resource["id"] = new_message_id();
    msg.resource["parentFolderId"] = target->id;
    touch(msg, now());
    // Added directly and not through file_message, so `received` and `seq` stay as they were and
    // the message is listed by its original time in the new folder.
    target->messages.push_back(std::move(msg));
    return target->messages.back().resource;
}

ojson Store::inject(const ojson& body)
{
    if (!body.is_object()) throw bad_request("The request body must be {\"mailbox\", \"folder\"?, \"message\"}.");
    Mailbox& mb = mailbox(str_member(body, "mailbox"));
    Folder& folder = folder_or_throw(mb, str_member(body, "folder", "inbox"));
    const ojson* message = member(body, "message");
    if (!message) throw bad_request("The request body needs a \"message\".");
    StoredMessage msg;
    // The reader reports problems in seed terms. Here the input came with a request, so the same
    // text goes back as a 400. Nothing has been filed at that point.
    try {
        msg = message_from_input(*message, "message", now());
    } catch (const SeedError& e) {
        throw bad_request(e.what());
    }
    file_message(mb, folder, std::move(msg));
    ojson out = folder.messages.back().resource;
    // Added to a copy for the reply; the stored resource stays without attachments.
    out["attachments"] = folder.messages.back().attachments;
    return out;
}

// ---- views --------------------------------------------------------------------------------

std::optional<ojson> Store::snapshot_mailbox(const std::string& address) const
{
    const Mailbox* mb = find_mailbox(address);
    if (!mb) return std::nullopt;
    ojson folders = ojson::array();
    // Hidden folders and subfolders appear here in one flat list, while list_folders gives a
    // single level and leaves hidden ones out unless asked.
    for (const auto& f : mb->folders) {
        ojson entry = folder_resource(*mb, f);
        if (!f.well_known.empty()) entry["wellKnownName"] = f.well_known;
        ListOptions all;
        // With `top` set to the number of messages, one page has room for the whole folder.
        all.top = static_cast<int>(f.messages.size());
        ojson messages = ojson::array();
        // Same order as the Graph listing; attachments ride along for inspection.
        MessagePage page = list_messages(mb->address, f.id, all);
        for (auto& m : page.value) {
            m["attachments"] = message_or_throw(*mb, m["id"].get<std::string>()).attachments;
            messages.push_back(std::move(m));
        }
        entry["messages"] = std::move(messages);
        folders.push_back(std::move(entry));
    }
    return ojson{{"address", mb->address}, {"displayName", mb->display_name}, {"id", mb->id}, {"folders", folders}};
}

ojson Store::snapshot() const
{
    ojson boxes = ojson::array();
    // The address comes from a stored mailbox, so the optional has a value to dereference.
    for (const auto& mb : mailboxes_) boxes.push_back(*snapshot_mailbox(mb.address));
    return ojson{{"signed_in_user", signed_in_user()}, {"tenant_id", tenant_id_}, {"mailboxes", boxes}, {"outbox", outbox_}};
}

// --- drafts ----------------------------------------------------------------------------------

ojson Store::create_draft(const std::string& address, const ojson& message)
{
    Mailbox& mb = mailbox(address);
    if (!message.is_object()) throw bad_request("The request body must be a JSON object.");
    for (auto it = message.begin(); it != message.end(); ++it)
        if (!is_message_property(it.key()) && it.key() != "@odata.type")
            throw bad_request("Property '" + it.key() + "' does not exist on type 'microsoft.graph.message'.");

    std::int64_t t = now();
    StoredMessage draft;
    ojson& m = draft.resource = blank_message();
    // The draft is listed in its folder by `received` like other messages, so it needs a time even
    // though it has not arrived from anywhere.
    draft.received = t;
    m["id"] = new_message_id();
    m["createdDateTime"] = iso_utc(t);
    if (const ojson* s = member(message, "subject")) {
        if (!s->is_string() && !s->is_null()) throw bad_request("subject must be text.");
        m["subject"] = s->is_string() ? *s : ojson("");
    }
    if (const ojson* b = member(message, "body")) {
        auto parsed = body_of(*b);
        if (!parsed) throw bad_request("body must be {\"contentType\": \"HTML\"|\"Text\", \"content\"}.");
        m["body"] = *parsed;
    }
    m["bodyPreview"] = preview_of(m["body"]);
    m["from"] = mailbox_recipient(mb);
    m["sender"] = mailbox_recipient(mb);
    // A draft may have no recipients yet. send_mail refuses an empty set when the draft is sent.
    for (const char* key : {"toRecipients", "ccRecipients", "bccRecipients", "replyTo"})
        if (const ojson* list = member(message, key)) m[key] = recipient_list(*list, key, true);
    m["isDraft"] = true;
    m["isRead"] = true;
    if (const ojson* a = member(message, "attachments")) draft.attachments = attachments_from_input(*a, "attachments", true);
    if (const ojson* props = member(message, "singleValueExtendedProperties")) set_properties(draft.properties, *props);

    // Copied before the move below: `m` refers into draft.resource, whose content must not be used
    // once file_message has taken it.
    const std::string id = m["id"].get<std::string>();
    file_message(mb, folder_or_throw(mb, "drafts"), std::move(draft));
    // The request as received is kept under the new id, because send_draft passes it to send_mail.
    // Storing it after filing means that a refused draft leaves no entry behind.
    draft_requests_[id] = message;
    // Read back from the folder so that the reply carries the parent, change key and etag set by
    // file_message.
    return message_or_throw(mb, id).resource;
}

void Store::send_draft(const std::string& address, const std::string& id)
{
    Mailbox& mb = mailbox(address);
    Located at = locate(mb, id);
    // Sending needs both an entry made by create_draft and a place in the drafts folder. A message
    // that inject put there has no entry and gets the 400.
    auto request = draft_requests_.find(id);
    if (request == draft_requests_.end() || at.folder->well_known != "drafts")
        throw ApiError(400, "ErrorInvalidOperation", "Only a draft can be sent.");
    // Refused sends (no recipients, ...) leave the draft where it is.
    send_mail(address, ojson{{"message", request->second}, {"saveToSentItems", true}});
    // Located again because sending has filed messages since the first lookup. The draft is
    // removed rather than moved: send_mail has already saved its own copy in "sentitems" under a
    // new id.
    at = locate(mb, id);
    at.folder->messages.erase(at.folder->messages.begin() + static_cast<std::ptrdiff_t>(at.index));
    // `request` is still valid because send_mail does not touch draft_requests_. With the entry
    // gone, the same draft cannot be sent a second time.
    draft_requests_.erase(request);
}

}  // namespace sortwell::sandbox
