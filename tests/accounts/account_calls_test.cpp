/*
 * Tests the account calls against a fake account service: the display-name lookup, sign-in and
 * registration. Each test sets per-endpoint replies on a FakeAccountService with reply() and reads
 * the recorded requests back with requests(path). The assertions therefore cover both what was
 * sent (body text, key, no bearer header) and what came back. Sign-in tests run inside a TempHome
 * so the token and user-data files land in a throwaway directory, and captured stdout is searched
 * for log lines. Registration is expected to create the account first and then go through the same
 * sign-in path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/account_calls.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "support/fake_account_service.h"

namespace orrenta::test {
namespace {

// Returns only the permission bits of p, for example 0600, or -1 when stat fails, such as for a
// missing file, so a missing file never matches an expected mode.
int mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return st.st_mode & 0777;
}

// Collects an object's keys in iteration order; the sign-in test compares the result against a
// list that is not alphabetical, so that check depends on the object keeping the order in which
// keys were added.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(DisplayNameLookup, ReadsTheFirstUsersNameAndNeverFailsTheSignIn) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> name;
        std::string log;  // expected line, "" for none
    };
    // Only a first user with a displayName yields a name. A first user without one, or a body with
    // no users key, still logs the success prefix with nothing after it. An empty users array, a
    // non-object entry or an unparseable body take the failure log. A non-200 reply yields nothing
    // and logs nothing.
    const std::vector<Case> cases = {
        {200, R"({"users": [{"displayName": "Ann"}, {"displayName": "Bob"}]})", "Ann",
         "[LOG] Display Name from Firebase: Ann"},
        {200, R"({"users": [{"email": "a@b"}]})", std::nullopt,
         "[LOG] Display Name from Firebase:"},
        {200, "{}", std::nullopt, "[LOG] Display Name from Firebase:"},
        {200, R"({"users": []})", std::nullopt, "[LOG] Failed to get display name: "},
        {200, R"({"users": ["x"]})", std::nullopt, "[LOG] Failed to get display name: "},
        {200, "not json", std::nullopt, "[LOG] Failed to get display name: "},
        {403, R"({"error": {"message": "INVALID_ID_TOKEN"}})", std::nullopt, ""},
    };
    FakeAccountService service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The reply is replaced on each iteration, but recorded requests accumulate across the
        // loop, which the count check after the loop relies on.
        service.reply("lookup", c.status, c.body);
        StdoutCapture out;
        EXPECT_EQ(get_display_name_from_firebase("tok-9"), c.name)
            << "the header would show the wrong display name";
        const std::string log = out.text();
        // For the silent case two spellings are searched: "isplay" matches both "Display" and
        // "display", and the second search catches the lowercase failure text.
        if (c.log.empty()) {
            EXPECT_EQ(log.find("isplay"), std::string::npos) << log;
            EXPECT_EQ(log.find("display name"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
    }
    // The count proves every row sent exactly one lookup, the 403 row included; only the first
    // request is checked in detail: the key "test-key", the token in a JSON body, and no
    // Authorization header.
    const auto sent = service.requests("/v1/accounts:lookup");
    ASSERT_EQ(sent.size(), cases.size());
    EXPECT_EQ(sent[0].key, "test-key");
    EXPECT_EQ(sent[0].body, R"({"idToken": "tok-9"})");
    EXPECT_EQ(sent[0].authorization, "") << "the lookup must not carry a bearer token";
}

TEST(DisplayNameLookup, ConnectionFailureIsLoggedAndGivesNothing) {
    // Starting and then stopping a loopback server gives a URL on which nothing listens, so the
    // request fails at connection time rather than with an HTTP status.
    LoopbackServer closed;
    closed.start();
    const std::string url = closed.url();
    closed.stop();
    Settings s = settings();
    s.firebase_auth_url = url;
    // The dead URL replaces the auth URL only while scoped is alive.
    ScopedSettings scoped(s);
    StdoutCapture out;
    EXPECT_EQ(get_display_name_from_firebase("tok"), std::nullopt);
    EXPECT_NE(out.text().find("[LOG] Failed to get display name: "), std::string::npos);
}

TEST(SignIn, SendsCredentialsInOrderAppliesTheNameAndSavesPrivately) {
    TempHome home;
    FakeAccountService service;
    // The password keeps its leading and trailing spaces and must be sent exactly as given.
    const AccountOutcome outcome = sign_in("ann@orrenta.test", " pass word ", true);
    ASSERT_TRUE(outcome.ok) << outcome.message;

    const auto sent = service.requests("/account/login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"email": "ann@orrenta.test", "password": " pass word "})");
    EXPECT_EQ(sent[0].authorization, "");
    // The lookup carries the token from the login reply, so it can only happen after the login
    // request.
    EXPECT_EQ(service.requests("/v1/accounts:lookup").at(0).body, R"({"idToken": "tok-1"})");

    const Json user = outcome.response["user"];
    // The saved user keeps the login reply's keys in order and gains displayName at the end,
    // holding the looked-up name.
    EXPECT_EQ(keys_of(user), (std::vector<std::string>{"email", "uid", "displayName"}));
    EXPECT_EQ(user["displayName"], "Ann Lookup");
    // read_file compares raw text, so the saved file must match this exact spacing and key order,
    // not merely equivalent JSON.
    EXPECT_EQ(read_file(user_data_file()),
              R"({"email": "ann@orrenta.test", "uid": "u1", "displayName": "Ann Lookup"})");
    const Json token = read_json_file(auth_token_file());
    EXPECT_EQ(token["idToken"], "tok-1");
    // remember_me records the third argument given to sign_in.
    EXPECT_EQ(token["remember_me"], true);
    EXPECT_EQ(mode_of(auth_token_file()), 0600) << "the saved token would be readable by others";
    EXPECT_EQ(mode_of(user_data_file()), 0600);
}

TEST(SignIn, DisplayNameReplacedInPlaceOrUserLeftAsReceived) {
    TempHome home;
    FakeAccountService service;
    service.reply(
        "login", 200,
        R"({"idToken": "t", "user": {"displayName": "Old", "email": "e@x"}, "extra": 1})");
    AccountOutcome outcome = sign_in("e@x", "pw", false);
    ASSERT_TRUE(outcome.ok);
    // dump() with no indent gives compact text. This checks that an existing displayName is
    // overwritten where it stands, before email, and that unrelated top-level keys such as extra
    // survive.
    EXPECT_EQ(outcome.response.dump(),
              R"({"idToken":"t","user":{"displayName":"Ann Lookup","email":"e@x"},"extra":1})");

    service.reply("login", 200, R"({"idToken": "t", "user": {"email": "e@x"}})");
    // A lookup that finds an empty string is treated like one that finds no name.
    service.reply("lookup", 200, R"({"users": [{"displayName": ""}]})");
    outcome = sign_in("e@x", "pw", false);
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.response["user"], Json({{"email", "e@x"}}))
        << "an empty looked-up name must not be added to the user";
}

TEST(SignIn, FailuresGiveTheStatusTextAndSaveNothing) {
    struct Case {
        int status;
        std::string body;
        std::string message;  // exact, or a prefix when it ends in ": "
    };
    // On a failed status, a string error field is shown verbatim and a missing one gives "Login
    // failed". A non-string error, a non-JSON body, or a 200 reply lacking idToken or an object
    // user all give an "Error: " message with some detail.
    const std::vector<Case> cases = {
        {401, R"({"error": "Wrong password"})", "Wrong password"},
        {500, "{}", "Login failed"},
        {403, R"({"error": 5})", "Error: "},
        {502, "<html>bad gateway</html>", "Error: "},
        {200, "not json", "Error: "},
        {200, R"({"user": {"email": "e@x"}})", "Error: "},
        {200, R"({"idToken": "t"})", "Error: "},
        {200, R"({"idToken": "t", "user": "text"})", "Error: "},
    };
    TempHome home;
    FakeAccountService service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.reply("login", c.status, c.body);
        const AccountOutcome outcome = sign_in("e@x", "pw", false);
        EXPECT_FALSE(outcome.ok) << "a failed sign-in would be reported as a success";
        // Rows ending in ": " are matched as a prefix followed by at least one more character,
        // since the detail after it comes from the code or the parser and is not fixed here.
        if (c.message.size() >= 2 && c.message.compare(c.message.size() - 2, 2, ": ") == 0) {
            EXPECT_EQ(outcome.message.rfind(c.message, 0), 0u) << outcome.message;
            EXPECT_GT(outcome.message.size(), c.message.size()) << "the error text is missing";
        } else {
            EXPECT_EQ(outcome.message, c.message);
        }
        // One TempHome serves every row, so this also shows that no earlier row left a token file
        // behind.
        EXPECT_FALSE(fs::exists(auth_token_file()));
    }
}

TEST(Registration, CreatesTheAccountThenSignsInWithTheTypedNameAsFallback) {
    TempHome home;
    FakeAccountService service;
    // A 404 from the lookup means no name is found, which forces the typed name to be used.
    service.reply("lookup", 404, "{}");
    const AccountOutcome outcome =
        register_account("Ann Typed", "ann@orrenta.test", "secret1", false);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    const auto created = service.requests("/account/register");
    ASSERT_EQ(created.size(), 1u);
    // The register body sends displayName first, then email and password, with no bearer header.
    EXPECT_EQ(
        created[0].body,
        R"({"displayName": "Ann Typed", "email": "ann@orrenta.test", "password": "secret1"})");
    EXPECT_EQ(created[0].authorization, "");
    // Exactly one login follows the registration, using the same email and password.
    ASSERT_EQ(service.requests("/account/login").size(), 1u);
    EXPECT_EQ(service.requests("/account/login")[0].body,
              R"({"email": "ann@orrenta.test", "password": "secret1"})");
    EXPECT_EQ(outcome.response["user"]["displayName"], "Ann Typed");
    EXPECT_EQ(read_json_file(user_data_file())["displayName"], "Ann Typed");

    // Once the lookup returns a name, that name wins over the typed one.
    service.reply("lookup", 200, R"({"users": [{"displayName": "Ann Lookup"}]})");
    EXPECT_EQ(
        register_account("Ann Typed", "a@x", "secret1", false).response["user"]["displayName"],
        "Ann Lookup");
}

TEST(Registration, FailureTexts) {
    struct Case {
        int register_status;
        std::string register_body;
        int login_status;
        std::string message;
        size_t login_calls;
    };
    // A failed register status stops before any sign-in and shows the string error or
    // "Registration failed". A successful status, even with an empty or non-JSON body, leads to
    // one login. If that login fails, the message is fixed and ignores its error text.
    const std::vector<Case> cases = {
        {409, R"({"error": "Email already in use"})", 200, "Email already in use", 0},
        {400, "{}", 200, "Registration failed", 0},
        {200, "", 401, "Registration successful but login failed", 1},
        {200, "not json either", 500, "Registration successful but login failed", 1},
    };
    TempHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh service for each row keeps the login counts from adding up across rows.
        FakeAccountService service;
        service.reply("register", c.register_status, c.register_body);
        service.reply("login", c.login_status, R"({"error": "ignored"})");
        const AccountOutcome outcome = register_account("Ann", "a@x", "secret1", false);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(service.requests("/account/login").size(), c.login_calls);
    }
}

}  // namespace
}  // namespace orrenta::test
