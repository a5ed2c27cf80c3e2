// A loopback store service and Firebase lookup for the account tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace orrenta::test {

// The status and JSON body that one route answers with. A default Reply is a 200 with an empty
// body.
struct Reply {
    int status = 200;
    std::string body;
};

// One request as the handler saw it. Requests are kept in arrival order across all three routes.
struct Recorded {
    std::string path;
    std::string key;  // query parameter of the lookup
    std::string body;
    std::string authorization;
};

// Serves /account/login, /account/register and /v1/accounts:lookup on 127.0.0.1 and points
// API_BASE_URL and FIREBASE_AUTH_URL at it.
class FakeAccountService {
  public:
    FakeAccountService() {
        // handle makes one handler per route. `which` names the route's entry in replies_
        // ("login", "register" or "lookup") and is compared and looked up by its text.
        auto handle = [this](const char* which) {
            return [this, which](const httplib::Request& req, httplib::Response& res) {
                Reply reply;
                {
                    // The whole handler runs under mutex_. wait_for gives up the mutex while it
                    // waits, so hold_login, release_login and login_held can still run while a
                    // login is held.
                    std::unique_lock<std::mutex> lock(mutex_);
                    requests_.push_back(Recorded{req.path, req.get_param_value("key"), req.body,
                                                 req.get_header_value("Authorization")});
                    // A login marks itself held and wakes any waiters. It then waits until
                    // hold_login_ is false or 8 s pass. Without hold_login() the condition is
                    // already true, so it goes straight on.
                    if (std::string(which) == "login") {
                        held_login_ = true;
                        changed_.notify_all();
                        changed_.wait_for(lock, std::chrono::seconds(8),
                                          [this] { return !hold_login_; });
                        held_login_ = false;
                    }
                    // The reply is copied after any hold, so a reply set while the login was held
                    // is the one it gets.
                    reply = replies_[which];
                }
                res.status = reply.status;
                res.set_content(reply.body, "application/json");
            };
        };
        // The default replies are set before start(), so the first request already finds them.
        replies_["login"] = {
            200, R"({"idToken": "tok-1", "user": {"email": "ann@orrenta.test", "uid": "u1"}})"};
        replies_["register"] = {200, "{}"};
        replies_["lookup"] = {200, R"({"users": [{"displayName": "Ann Lookup"}]})"};
        server.server.Post("/account/login", handle("login"));
        server.server.Post("/account/register", handle("register"));
        server.server.Post("/v1/accounts:lookup", handle("lookup"));
        server.start();
        // The API, catalogue and Firebase URLs all point at this server. scoped_ puts the old
        // settings back when the fake is destroyed.
        Settings s = settings();
        s.api_base_url = server.url();
        s.games_json_url = server.url();
        s.firebase_auth_url = server.url();
        s.firebase_api_key = "test-key";
        scoped_ = std::make_unique<ScopedSettings>(s);
    }
    ~FakeAccountService() {
        // Releasing first lets a held login handler return, so stop() does not wait up to 8 s for
        // the server thread.
        release_login();
        server.stop();
    }

    void reply(const std::string& which, int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[which] = Reply{status, body};
    }
    std::vector<Recorded> requests(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Recorded> out;
        for (const auto& r : requests_) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }
    // Sign-in requests wait until released (or 8 s pass).
    void hold_login() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_login_ = true;
    }
    void release_login() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_login_ = false;
        changed_.notify_all();
    }
    // True only while a login handler waits inside its hold, which lets a test know that a sign-in
    // is in flight.
    bool login_held() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_login_;
    }

    LoopbackServer server;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Reply> replies_;
    std::vector<Recorded> requests_;
    // Set by the test to ask for a hold. held_login_ instead says that a handler is waiting right
    // now.
    bool hold_login_ = false;
    bool held_login_ = false;
    std::unique_ptr<ScopedSettings> scoped_;
};

}  // namespace orrenta::test
