// The devstore process over HTTP: what the launcher relies on when it runs against it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "data/json.h"
#include "processes.h"
#include "service/bearer.h"
#include "service/md5.h"
#include "service/rules.h"
#include "support/test_support.h"

namespace orrenta::e2e {
namespace {

using test::TempHome;

// The lookup endpoint takes this as its key query parameter. A different key is refused with 400,
// as a case below shows.
const char* const kFirebaseKey = "devstore-local-firebase-web-api-key-001";

// Status and body of one HTTP answer. json() parses the body only when it is called.
struct Reply {
    int status = 0;
    std::string body;
    Json json() const { return Json::parse(body); }
};

// One request to an absolute URL, with an optional bearer token and JSON body.
Reply request(const std::string& method, const std::string& url, const std::string& token = "",
              const std::string& body = "") {
    // Group 1 is the scheme and host, and group 2 is the optional path with any query. Only http
    // URLs match, so anything else throws.
    static const std::regex parts(R"((http://[^/]+)(/.*)?)");
    std::smatch m;
    if (!std::regex_match(url, m, parts)) throw std::runtime_error("bad url " + url);
    // A new client is made for each call, with a 5-second connection limit and a 20-second read
    // limit.
    httplib::Client client(m[1].str());
    client.set_connection_timeout(5);
    client.set_read_timeout(20);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // A URL with no path asks for /.
    const std::string path = m[2].matched ? m[2].str() : "/";
    // Only GET and POST are told apart. Any other method is sent as a POST carrying the body as
    // JSON.
    auto res = method == "GET" ? client.Get(path.c_str(), headers)
                               : client.Post(path.c_str(), headers, body, "application/json");
    // A failed connection or a timeout throws instead of giving a status, so the test stops with
    // the URL named.
    if (!res) throw std::runtime_error("no answer from " + url);
    return Reply{res->status, res->body};
}

// Each test starts its own devstore on a fresh home folder. Members are built in declaration
// order, so home exists before store reads its path.
class DevStoreTest : public ::testing::Test {
  protected:
    TempHome home;
    DevStoreProcess store{home.path()};

    // Sign-in is posted under the base URL. Lookup goes to the origin's firebase path with the key
    // in the query.
    Reply login(const std::string& email, const std::string& password) {
        return request("POST", store.base_url() + "/account/login", "",
                       Json{{"email", email}, {"password", password}}.dump());
    }
    Reply lookup(const std::string& token, const std::string& key = kFirebaseKey) {
        return request("POST", store.origin() + "/firebase/v1/accounts:lookup?key=" + key, "",
                       Json{{"idToken", token}}.dump());
    }
    // The catalogue is the JSON array served at the base URL itself.
    Json catalogue() { return request("GET", store.base_url()).json(); }
    Json entry(const std::string& id) {
        for (const Json& e : catalogue()) {
            if (e["id"] == id) return e;
        }
        // A missing id throws, failing the test with that id named.
        throw std::runtime_error("no catalogue entry " + id);
    }
    // The token goes only to URLs under the base, as the launcher sends it.
    std::string token_for(const std::string& url) {
        // The demo token goes to the store's own paths. Anything else, such as the second origin,
        // gets no Authorization header.
        return url_under_base(url, store.base_url()) ? store.demo_token() : "";
    }
};

TEST_F(DevStoreTest, CatalogueListsEverySampleKindWithWorkingPictures) {
    const Json games = catalogue();
    ASSERT_TRUE(games.is_array());
    std::set<std::string> kinds;
    for (const Json& g : games) {
        SCOPED_TRACE(g.dump());
        // Each game adds the kinds it shows. The set at the end needs all four kinds among the
        // samples.
        if (g.value("price", 0.0) > 0) kinds.insert("priced");
        if (!g.value("linux_supported", false)) kinds.insert("windows");
        if (g.value("needs_account", false)) kinds.insert("needs_account");
        if (!g.contains("manifest_url")) kinds.insert("no_manifest");
        for (const char* key : {"logo_url", "thumbnail_url"}) {
            const std::string url = g[key];
            // Each picture URL must begin with one of the two devstore origins followed by a
            // slash.
            ASSERT_TRUE(url.rfind(store.origin() + "/", 0) == 0 ||
                        url.rfind(store.second_origin() + "/", 0) == 0)
                << key << " does not point back at the devstore: the store would show no picture";
            const Reply image = request("GET", url, token_for(url));
            EXPECT_EQ(image.status, 200);
            // The first eight bytes are compared with the PNG signature. The length is passed so
            // the literal is taken whole.
            EXPECT_EQ(image.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8))
                << key << " is not a PNG picture";
        }
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"priced", "windows", "needs_account", "no_manifest"}));
    // The base URL with a trailing slash serves the same catalogue.
    EXPECT_EQ(request("GET", store.base_url() + "/").json(), games);
}

TEST_F(DevStoreTest, DemoAccountSignsInAndItsDisplayNameIsLookedUp) {
    const Reply ok = login("demo@orrenta.test", "demo1234");
    ASSERT_EQ(ok.status, 200) << ok.body;
    const Json answer = ok.json();
    const std::string token = answer["idToken"];
    // A token must be 64 lowercase hex characters, and each sign-in gets a new one.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << "token is not random hex";
    EXPECT_EQ(answer["user"]["email"], "demo@orrenta.test");
    EXPECT_NE(token, login("demo@orrenta.test", "demo1234").json()["idToken"])
        << "two sign-ins got the same token";

    const Reply name = lookup(token);
    ASSERT_EQ(name.status, 200) << name.body;
    // The lookup answers with a users array whose first entry carries the display name.
    EXPECT_EQ(name.json()["users"][0]["displayName"], "Demo Player");
    // The token that tests are handed belongs to the same account.
    EXPECT_EQ(lookup(store.demo_token()).json()["users"][0]["email"], "demo@orrenta.test");
}

TEST_F(DevStoreTest, RefusedSignInsAndLookupsAnswerWithAnError) {
    struct Case {
        const char* what;
        Reply reply;
        int status;
    };
    // Every reply is fetched while the array is built, before any check runs.
    const Case cases[] = {
        {"wrong password", login("demo@orrenta.test", "demo12345"), 401},
        {"unknown e-mail", login("nobody@orrenta.test", "demo1234"), 401},
        {"body not JSON", request("POST", store.base_url() + "/account/login", "", "{"), 400},
        {"lookup with a wrong key", lookup(store.demo_token(), "wrong-key"), 400},
        {"lookup with an unknown token", lookup("0123456789abcdef"), 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
        // Every refusal has a JSON body with an error member.
        EXPECT_TRUE(c.reply.json().contains("error")) << "the dialog would have no error to show";
    }
    // The error member is a string.
    EXPECT_TRUE(login("demo@orrenta.test", "demo12345").json()["error"].is_string());
}

TEST_F(DevStoreTest, RegisteredAccountsSignInAndDuplicatesAreRefused) {
    auto reg = [&](const std::string& name, const std::string& email, const std::string& pw) {
        return request("POST", store.base_url() + "/account/register", "",
                       Json{{"displayName", name}, {"email", email}, {"password", pw}}.dump());
    };
    // This account exists before the refusals below, so the first of them collides with it.
    ASSERT_EQ(reg("Ada", "ada@orrenta.test", "secret1").status, 200);

    const Reply in = login("ada@orrenta.test", "secret1");
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(lookup(in.json()["idToken"]).json()["users"][0]["displayName"], "Ada");

    // Refused in turn: the same address in other case, the demo account's address, a
    // five-character password and an empty display name.
    for (const Reply& refused :
         {reg("Ada again", "ADA@orrenta.test", "secret2"),
          reg("Demo", "demo@orrenta.test", "secret2"), reg("Shorty", "short@orrenta.test", "12345"),
          reg("", "noname@orrenta.test", "secret1")}) {
        EXPECT_GE(refused.status, 400) << refused.body;
        EXPECT_TRUE(refused.json()["error"].is_string()) << refused.body;
    }
    EXPECT_EQ(login("ada@orrenta.test", "secret2").status, 401)
        << "a refused duplicate registration changed the first account's password";
}

TEST_F(DevStoreTest, OrdersNeedTheBearerAndCompleteOnTheApprovalPage) {
    const std::string create = store.base_url() + "/create-order";
    const std::string body = Json{{"gameId", "gilded-crown"}}.dump();
    // Without a token, and with one the store did not issue, the answer is 401.
    EXPECT_EQ(request("POST", create, "", body).status, 401);
    EXPECT_EQ(request("POST", create, "not-a-token", body).status, 401);
    // starter-quest is free, so an order for it is refused with 400 even with a good token.
    EXPECT_EQ(request("POST", create, store.demo_token(), Json{{"gameId", "starter-quest"}}.dump())
                  .status,
              400)
        << "a free game got an order";

    const Reply created = request("POST", create, store.demo_token(), body);
    ASSERT_EQ(created.status, 200) << created.body;
    // The order id and the approval link come back together. The status URL is the id under
    // /orders/ at the base.
    const std::string id = created.json()["orderId"];
    const std::string link = created.json()["approvalLink"];
    const std::string status_url = store.base_url() + "/orders/" + id;

    EXPECT_EQ(request("GET", status_url).status, 401);
    EXPECT_EQ(request("GET", status_url, store.demo_token()).json()["status"], "CREATED");
    // A second sign-in gives a new token for the same account, and that token can still read the
    // order.
    const std::string other = login("demo@orrenta.test", "demo1234").json()["idToken"];
    EXPECT_EQ(request("GET", status_url, other).status, 200) << "same account, new token";
    // A second account is registered and signed in. The order is hidden from it as 404, not 401.
    request("POST", store.base_url() + "/account/register", "",
            Json{{"displayName", "Eve"}, {"email", "eve@orrenta.test"}, {"password", "secret1"}}
                .dump());
    const std::string eve = login("eve@orrenta.test", "secret1").json()["idToken"];
    EXPECT_EQ(request("GET", status_url, eve).status, 404) << "another account sees the order";

    const Reply page = request("GET", link);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Approve payment"), std::string::npos);
    // The first action attribute on the page is the form's target, a path that is joined to the
    // origin below.
    const std::smatch form = [&] {
        std::smatch m;
        std::regex_search(page.body, m, std::regex("action=\"([^\"]+)\""));
        return m;
    }();
    ASSERT_FALSE(form.empty()) << "the approval page has no form";
    // Posting to the form with no token and no body approves the order, moving it from CREATED to
    // COMPLETED.
    EXPECT_EQ(request("POST", store.origin() + form[1].str()).status, 200);
    EXPECT_EQ(request("GET", status_url, store.demo_token()).json()["status"], "COMPLETED")
        << "the order stays unpaid after Approve payment";
}

TEST_F(DevStoreTest, EveryManifestFileDownloadsWithItsSizeAndDigest) {
    // Counts files served under the base and files served elsewhere. The test needs at least one
    // of each.
    int under_base = 0, second_origin = 0;
    for (const Json& game : catalogue()) {
        // A game without manifest_url has nothing to download.
        if (!game.contains("manifest_url")) continue;
        const std::string url = game["manifest_url"];
        SCOPED_TRACE(url);
        const Reply m = request("GET", url, token_for(url));
        ASSERT_EQ(m.status, 200) << m.body;
        const Json manifest = m.json();
        for (const Json& record : manifest_file_records(manifest)) {
            // The file URL is built from the record, the manifest and the game's base_url member,
            // or "" when the game has none. A record that yields no URL fails the test.
            const auto file = file_url(record, manifest, member_or(game, "base_url", ""));
            ASSERT_TRUE(file.has_value()) << record.dump();
            SCOPED_TRACE(*file);
            (url_under_base(*file, store.base_url()) ? under_base : second_origin)++;
            const Reply content = request("GET", *file, token_for(*file));
            ASSERT_EQ(content.status, 200) << content.body;
            // Both the MD5 digest of the bytes and their count must match the record.
            EXPECT_EQ(md5_hex(content.body), record["md5"]) << "Play would never see it current";
            EXPECT_EQ(content.body.size(), record["size"].get<size_t>());
        }
    }
    EXPECT_GT(under_base, 0);
    EXPECT_GT(second_origin, 0);
}

TEST_F(DevStoreTest, BearerRuleShowsOnBothOrigins) {
    // A priced game's manifest and files under the base need the token...
    const std::string manifest_url = entry("gilded-crown")["manifest_url"];
    EXPECT_EQ(request("GET", manifest_url).status, 401);
    const Json manifest = request("GET", manifest_url, store.demo_token()).json();
    const std::string file = manifest["files"][0]["url"];
    EXPECT_EQ(request("GET", file).status, 401);
    EXPECT_EQ(request("GET", file, store.demo_token()).status, 200);

    // ...while the second origin serves without it and refuses a token sent there.
    const std::string cdn = entry("lantern-keep")["manifest_url"];
    // rfind at position 0 returns 0 only when the URL starts with the second origin.
    ASSERT_EQ(cdn.rfind(store.second_origin(), 0), 0u);
    EXPECT_EQ(request("GET", cdn).status, 200);
    // A token sent to the second origin is refused with 400 rather than ignored.
    EXPECT_EQ(request("GET", cdn, store.demo_token()).status, 400)
        << "a token leaked to another host went unnoticed";
}

TEST_F(DevStoreTest, PublishingChangesOneFileDropsOneAndAddsOne) {
    const std::string url = entry("starter-quest")["manifest_url"];
    const Json before = request("GET", url).json();
    // Publishing is a POST with no token to the origin's admin path. Its answer names the new
    // version.
    const Reply published = request("POST", store.origin() + "/admin/publish/starter-quest");
    ASSERT_EQ(published.status, 200) << published.body;
    const Json after = request("GET", url).json();
    EXPECT_EQ(before["version"], "1.0.0");
    EXPECT_EQ(after["version"], "1.1.0");
    EXPECT_EQ(published.json()["version"], "1.1.0");

    // Maps from file path to MD5 for each version. Comparing them gives the files changed, dropped
    // and added.
    std::map<std::string, std::string> old_files, new_files;
    for (const Json& r : before["files"]) old_files[r["path"]] = r["md5"];
    for (const Json& r : after["files"]) new_files[r["path"]] = r["md5"];
    std::vector<std::string> changed, dropped, added;
    for (const auto& [path, md5] : old_files) {
        if (!new_files.count(path)) {
            dropped.push_back(path);
        } else if (new_files[path] != md5) {
            changed.push_back(path);
        }
    }
    for (const auto& [path, md5] : new_files) {
        if (!old_files.count(path)) added.push_back(path);
    }
    // Exactly one file of each kind: game.json changes, the 1.0.0 notes file goes, and the 1.1.0
    // notes file comes in.
    EXPECT_EQ(changed, std::vector<std::string>{"game.json"});
    EXPECT_EQ(dropped, std::vector<std::string>{"data/notes-1.0.0.txt"});
    EXPECT_EQ(added, std::vector<std::string>{"data/notes-1.1.0.txt"});

    // Files of the new version are served; a download of the old one still completes.
    for (const Json& m : {before, after}) {
        // files[1] of each manifest is fetched with an empty base URL and no token. The old
        // version's file still serves bytes that match its record.
        const Json record = m["files"][1];
        const Reply content = request("GET", *file_url(record, m, ""));
        EXPECT_EQ(md5_hex(content.body), record["md5"]);
    }
    // Publishing an id the store does not have gives 404, and so does publishing relic-arcade.
    EXPECT_EQ(request("POST", store.origin() + "/admin/publish/no-such-game").status, 404);
    EXPECT_EQ(request("POST", store.origin() + "/admin/publish/relic-arcade").status, 404);
}

// What a shell gives back for `command`: its output (both streams) and its exit status.
std::pair<std::string, int> shell(const std::string& command) {
    // Appending 2>&1 sends stderr into the pipe too, so curl's error text is part of the output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    // The status from pclose is decoded like a waitpid status. A command ended by a signal gives
    // -1.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The command the devstore prints (as do scripts/demo and docs/demo.md) is run as printed.
TEST_F(DevStoreTest, ThePrintedPublishCommandWorksAndSaysWhatItDid) {
    // The test is skipped when the shell finds no curl, because the command is run with curl.
    if (shell("command -v curl").second != 0) GTEST_SKIP() << "no curl (scripts/install-deps)";
    const std::string out = store.process().output();
    const std::string intro = "publish a new version: ";
    const size_t at = out.find(intro);
    ASSERT_NE(at, std::string::npos) << out;
    // The command is the text after the intro, up to " (or open". Without that marker, find gives
    // npos and the rest of the output is kept.
    std::string command = out.substr(at + intro.size());
    command = command.substr(0, command.find(" (or open"));
    // The command must end in /ID. Its last two characters are replaced by the game id, giving a
    // URL ending in /starter-quest.
    ASSERT_EQ(command.substr(command.size() - 3), "/ID") << command;
    command.replace(command.size() - 2, 2, "starter-quest");

    const auto [answer, status] = shell(command);
    EXPECT_EQ(status, 0) << command;
    EXPECT_NE(answer.find("Published Starter Quest 1.1.0 (was 1.0.0)"), std::string::npos)
        << command << " answered: " << answer;
    EXPECT_EQ(answer.back(), '\n') << "the answer runs into the shell prompt";
    EXPECT_EQ(request("GET", entry("starter-quest")["manifest_url"]).json()["version"], "1.1.0");

    // A POST without a body is refused by the server library; the refusal says why.
    const auto refusal =
        shell("curl -sS -X POST " + store.origin() + "/admin/publish/starter-quest");
    // curl with no data sends no body. The refusal text names curl -d '' as the way to send one.
    EXPECT_NE(refusal.first.find("curl -d ''"), std::string::npos) << refusal.first;
}

TEST(DevStoreProcessTest, RefusesNonLoopbackHostAndEndsOnSigterm) {
    TempHome home;
    ChildProcess refused({ORRENTA_DEVSTORE_BIN, "--host", "0.0.0.0"}, {}, home.path() / "out");
    EXPECT_EQ(refused.wait_for_exit(10s), std::optional<int>(2))
        << "the devstore agreed to listen beyond loopback";

    DevStoreProcess store(home.path());
    store.process().stop();
    // A zero wait means the exit status must already be there once stop has returned.
    EXPECT_EQ(store.process().wait_for_exit(0ms), std::optional<int>(0))
        << "SIGTERM did not end the devstore cleanly";
}

TEST(DevStoreStateTest, AccountsSignInsAndVersionsSurviveARestart) {
    TempHome home;
    const fs::path state = home.path() / "state.json";
    // Both runs share one state file, so the second store starts from what the first one saved.
    const std::vector<std::string> args = {"--state-file", state.string()};
    std::string token;
    {
        DevStoreProcess store(home.path(), args);
        request("POST", store.base_url() + "/account/register", "",
                Json{{"displayName", "Kim"}, {"email", "kim@orrenta.test"}, {"password", "secret1"}}
                    .dump());
        token = request("POST", store.base_url() + "/account/login", "",
                        Json{{"email", "kim@orrenta.test"}, {"password", "secret1"}}.dump())
                    .json()["idToken"];
        ASSERT_EQ(request("POST", store.origin() + "/admin/publish/starter-quest").status, 200);
    }
    // The token keeps working after the restart, yet its text must not appear in the state file.
    EXPECT_EQ(read_text(state).find(token), std::string::npos) << "the state file holds a token";

    // The second process reads the same state file. The remembered sign-in, the published 1.1.0
    // manifest and the password all carry over.
    DevStoreProcess store(home.path(), args);
    const Reply lookup =
        request("POST", store.origin() + "/firebase/v1/accounts:lookup?key=" + kFirebaseKey, "",
                Json{{"idToken", token}}.dump());
    EXPECT_EQ(lookup.status, 200) << "a remembered sign-in stopped working after a restart";
    EXPECT_EQ(request("GET", store.base_url() + "/manifests/starter-quest.json").json()["version"],
              "1.1.0");
    EXPECT_EQ(request("POST", store.base_url() + "/account/login", "",
                      Json{{"email", "kim@orrenta.test"}, {"password", "secret1"}}.dump())
                  .status,
              200);
}

TEST(SampleGameTest, ReportsWhatItReceivedButNeverTheToken) {
    TempHome home;
    const fs::path folder = home.path() / "game";
    fs::create_directories(folder);
    std::ofstream(folder / "game.json")
        << R"({"id": "g", "title": "Test Game", "version": "2.0.0"})";
    const fs::path report = home.path() / "report.jsonl";
    // The report path and the quit flag reach the game through its environment. The offscreen
    // platform and a runtime folder let a Qt program run with no display.
    const std::map<std::string, std::string> env = {{"ORRENTA_SAMPLE_GAME_REPORT", report.string()},
                                                    {"ORRENTA_SAMPLE_GAME_QUIT", "1"},
                                                    {"QT_QPA_PLATFORM", "offscreen"},
                                                    {"XDG_RUNTIME_DIR", home.path().string()}};
    // The game reads its working folder, as the launcher starts it.
    auto run = [&](const char* out) {
        // The game folder is the working directory, and each run's output goes to its own log
        // under home.
        ChildProcess game({ORRENTA_SAMPLE_GAME_BIN, "--no-sandbox"}, env, home.path() / out,
                          folder);
        EXPECT_EQ(game.wait_for_exit(20s), std::optional<int>(0)) << game.output();
    };
    run("first.log");
    // auth_token.txt exists only for the second run, so the first report has no token and the
    // second reports one received.
    std::ofstream(folder / "auth_token.txt") << "secret-token-value";
    run("second.log");

    const std::string text = read_text(report);
    // The token's text must appear nowhere in the report.
    EXPECT_EQ(text.find("secret-token-value"), std::string::npos) << "the game leaked the token";
    std::istringstream lines(text);
    std::string first, second;
    // The report holds one JSON line per run: the first without the token, the second with it.
    std::getline(lines, first);
    std::getline(lines, second);
    const Json without = Json::parse(first), with = Json::parse(second);
    EXPECT_EQ(without["title"], "Test Game");
    EXPECT_EQ(without["version"], "2.0.0");
    EXPECT_EQ(without["argv"][1], "--no-sandbox");
    EXPECT_EQ(without["token_received"], false);
    EXPECT_EQ(with["token_received"], true);
    // The token is reported only as a fixed digest value.
    EXPECT_EQ(with["token_sha256"],
              "e578add6b8420b292631d534db97f1b661de8bcbceb4adf077d6f6ffd707072b");
}

}  // namespace
}  // namespace orrenta::e2e
