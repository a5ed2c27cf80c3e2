// The HTTP side of the devstore: accounts, the display-name lookup, orders with their payment
// page, the catalogue, manifests, game files, images and publishing.
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "devstore.h"

namespace orrenta::devstore {

namespace {

using httplib::Request;
using httplib::Response;

// Every JSON reply goes through here; the status defaults to 200.
void send_json(Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Errors have the shape {"error": message}, which the launcher-facing routes share.
void send_error(Response& res, int status, const std::string& message) {
    send_json(res, Json{{"error", message}}, status);
}

std::string lower_trimmed(std::string text) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Escapes the four characters that matter in element text and in double-quoted attribute values,
// which is how page and the checkout and admin markup use it.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Wraps a body fragment in one self-contained HTML document with inline styles; the title is
// escaped here, but the body is inserted as is, so callers escape their own values.
std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
           "</title><style>"
           "body{background:#0f1420;color:#e6edf7;font-family:sans-serif;display:flex;"
           "justify-content:center;padding-top:60px}"
           ".card{background:#171f2e;border:1px solid #2a3550;border-radius:12px;padding:28px 36px;"
           "min-width:380px}h1{color:#8ef0ff;margin-top:0}"
           "button{background:#1f6feb;color:white;border:0;border-radius:8px;padding:12px 22px;"
           "font-size:16px;cursor:pointer}.note{color:#8b96a8;font-size:13px}"
           "td{padding:6px 12px 6px 0}"
           "</style></head><body><div class=\"card\">" +
           body + "</div></body></html>\n";
}

// Picks the type from the path suffix only; any other suffix is served as an octet stream.
std::string content_type_of(const std::string& path) {
    auto ends = [&](const char* s) {
        const std::string e(s);
        return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".json")) return "application/json";
    if (ends(".txt")) return "text/plain; charset=utf-8";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

// Parses a JSON object body; null when it is not one.
std::optional<Json> object_body(const Request& req) {
    try {
        Json body = Json::parse(req.body);
        if (body.is_object()) return body;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A missing key and a non-string value both give an empty string, so callers only need to test for
// empty.
std::string text_member(const Json& body, const char* key) {
    auto it = body.find(key);
    return (it != body.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

// EVP_Digest fills len with 32 for SHA-256; each byte becomes two lowercase hex digits, high
// nibble first, giving 64 characters.
std::string sha256_hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

// Writes to path + ".tmp" and renames it over path, so readers see either the old file or the
// complete new one. The unlink clears a leftover temp file so that O_EXCL can succeed; O_NOFOLLOW
// refuses a symlink planted at the temp path. The mode applies only when the file is created and
// is reduced by the umask.
bool write_file(const std::string& path, const std::string& text, unsigned mode) {
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !ok) return false;
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

DevStore::DevStore(Options options) : options_(std::move(options)) {
    // The Linux sample game is required and its absence throws, while the Windows one below is
    // optional and falls back to a generated stub.
    std::ifstream in(options_.sample_game, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the sample game " + options_.sample_game);
    sample_binary_ = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                         std::istreambuf_iterator<char>());
    std::ifstream windows(options_.windows_game, std::ios::binary);
    if (windows) {
        windows_binary_ = std::make_shared<const std::string>(
            std::istreambuf_iterator<char>(windows), std::istreambuf_iterator<char>());
    } else {
        windows_binary_ = std::make_shared<const std::string>(windows_stub_exe());
        windows_game_is_stub_ = true;
    }
    // The games must exist before the pictures are rendered and before load_state replays
    // publishes onto them; rendering needs the QGuiApplication that main creates first.
    build_games();
    for (const Game& g : games_) {
        images_[g.id + "/logo.png"] = render_logo(g.title, g.colour);
        images_[g.id + "/thumbnail.png"] = render_thumbnail(g.title, g.developer, g.colour);
    }

    // The demo account is built before load_state, so an account saved under the same email in the
    // state file replaces it, including its salt and password hash.
    Account demo;
    demo.local_id = "u" + random_hex(8);
    demo.email = "demo@orrenta.test";
    demo.display_name = "Demo Player";
    demo.salt = random_hex(16);
    demo.password_hash = sha256_hex(demo.salt + "demo1234");
    accounts_[demo.email] = demo;
    load_state();

    server_ = std::make_unique<httplib::Server>();
    // Keep-alive connections each hold a worker: leave room for a launcher and a browser.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    add_routes();
}

DevStore::~DevStore() = default;

// With port 0 the library picks a free port and returns it, or -1 on failure; otherwise the
// requested port is kept on success. Either way a port_ of 0 or below means failure, and the
// message then quotes the requested port.
bool DevStore::bind(std::string* error) {
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.host);
    } else {
        port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) {
        *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
        return false;
    }
    return true;
}

// Must come after a successful bind; it blocks until stop or a server failure.
void DevStore::serve() { server_->listen_after_bind(); }
void DevStore::stop() { server_->stop(); }

std::string DevStore::origin() const {
    return "http://" + options_.host + ":" + std::to_string(port_);
}

// Gives the same port under the other loopback name, so a client treats it as a different host; a
// host of "::1" or any other 127 address maps to "localhost".
std::string DevStore::second_origin() const {
    const std::string other = options_.host == "localhost" ? "127.0.0.1" : "localhost";
    return "http://" + other + ":" + std::to_string(port_);
}

std::string DevStore::base_url() const { return origin() + "/games"; }

void DevStore::log(const std::string& line) const {
    if (options_.quiet) return;
    std::printf("[devstore] %s\n", line.c_str());
    std::fflush(stdout);
}

// Both callers shown here hold mutex_, which covers tokens_ and the save_state that follows. Every
// sign-in adds one entry, and nothing here removes one.
std::string DevStore::issue_token(const std::string& local_id) {
    // Only a digest is kept, so neither memory dumps nor the state file hold a usable token.
    std::string token = random_hex(32);
    tokens_[sha256_hex(token)] = local_id;
    save_state();
    return token;
}

std::string DevStore::demo_token() {
    std::lock_guard<std::mutex> lock(mutex_);
    return issue_token(accounts_.at("demo@orrenta.test").local_id);
}

// Looks the token up by its digest, then scans all accounts for the matching local_id, because
// accounts_ is keyed by email; a token whose account is gone yields null.
const Account* DevStore::account_of_token(const std::string& token) const {
    if (token.empty()) return nullptr;
    auto t = tokens_.find(sha256_hex(token));
    if (t == tokens_.end()) return nullptr;
    for (const auto& [email, account] : accounts_) {
        if (account.local_id == t->second) return &account;
    }
    return nullptr;
}

const Account* DevStore::bearer_account(const std::string& authorization) const {
    const std::string prefix = "Bearer ";
    // The "Bearer " prefix is case-sensitive; an empty or shorter header fails this compare and
    // yields null.
    if (authorization.compare(0, prefix.size(), prefix) != 0) return nullptr;
    return account_of_token(authorization.substr(prefix.size()));
}

// A missing state file is silently skipped. On a parse or type error the message is printed, and
// whatever was loaded before the error stays in effect. Published counts are replayed by calling
// publish_locked that many times per game.
void DevStore::load_state() {
    if (options_.state_file.empty()) return;
    std::ifstream in(options_.state_file);
    if (!in) return;
    try {
        const Json state = Json::parse(in);
        for (const Json& a : state.at("accounts")) {
            auto text = [&a](const char* key) { return a.at(key).get<std::string>(); };
            Account account{text("local_id"), text("email"), text("display_name"), text("salt"),
                            text("password_hash")};
            accounts_[account.email] = account;
        }
        for (const auto& [digest, local_id] : state.at("tokens").items()) {
            tokens_[digest] = local_id.get<std::string>();
        }
        for (const auto& [id, count] : state.at("published").items()) {
            for (int i = 0; i < count.get<int>(); ++i) publish_locked(id);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orrenta-devstore: ignoring %s: %s\n", options_.state_file.c_str(),
                     e.what());
    }
}

void DevStore::save_state() const {
    if (options_.state_file.empty()) return;
    Json accounts = Json::array();
    for (const auto& [email, a] : accounts_) {
        accounts.push_back({{"local_id", a.local_id},
                            {"email", a.email},
                            {"display_name", a.display_name},
                            {"salt", a.salt},
                            {"password_hash", a.password_hash}});
    }
    Json published = Json::object();
    for (const Game& g : games_) {
        // Counts publishes beyond a game's first version: a game with 3 versions is saved as 2,
        // and the next load_state publishes it twice again; games with one version are left out.
        // Orders are not saved.
        if (g.versions.size() > 1) published[g.id] = g.versions.size() - 1;
    }
    const Json state = {{"accounts", accounts}, {"tokens", tokens_}, {"published", published}};
    if (!write_file(options_.state_file, state.dump(2) + "\n", 0600)) {
        std::fprintf(stderr, "orrenta-devstore: cannot write %s\n", options_.state_file.c_str());
    }
}

void DevStore::add_routes() {
    httplib::Server& s = *server_;
    // Runs after each request has been handled, so the status is the final one.
    s.set_logger([this](const Request& req, const Response& res) {
        // The path only: queries carry keys, and headers carry tokens.
        log(req.method + " " + req.path + " " + std::to_string(res.status));
    });

    // Refusals of the server library itself come without a body; say what went wrong. The
    // usual one: a POST without a Content-Length (curl -X POST with no data).
    s.set_error_handler([](const Request& req, Response& res) {
        // A handler that already set a body keeps it; only the library's bare refusals get a JSON
        // error.
        if (!res.body.empty()) return;
        std::string message = "HTTP " + std::to_string(res.status);
        if (res.status == 400 && req.method == "POST" && !req.has_header("Content-Length")) {
            message += ": a POST needs a body or Content-Length: 0; send it with curl -d ''";
        }
        send_error(res, res.status, message);
    });

    // ---- accounts ----
    s.Post("/games/account/login", [this](const Request& req, Response& res) {
        auto body = object_body(req);
        // A body that is not a JSON object is refused before the lock is taken.
        if (!body) return send_error(res, 400, "Invalid request");
        const std::string email = lower_trimmed(text_member(*body, "email"));
        const std::string password = text_member(*body, "password");
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = accounts_.find(email);
        // Unknown email and wrong password give the same answer, so the reply does not reveal
        // which emails are registered.
        if (it == accounts_.end() ||
            sha256_hex(it->second.salt + password) != it->second.password_hash) {
            return send_error(res, 401, "Invalid email or password");
        }
        const Account& a = it->second;
        // The display name is left to the Firebase lookup, as with the real service.
        send_json(res, Json{{"idToken", issue_token(a.local_id)},
                            {"user", {{"localId", a.local_id}, {"email", a.email}}},
                            {"expiresIn", "3600"}});
    });

    s.Post("/games/account/register", [this](const Request& req, Response& res) {
        auto body = object_body(req);
        if (!body) return send_error(res, 400, "Invalid request");
        Account a;
        a.display_name = text_member(*body, "displayName");
        a.email = lower_trimmed(text_member(*body, "email"));
        const std::string password = text_member(*body, "password");
        // All the checks that need no shared state run before the lock; only the duplicate check
        // and the insert need it.
        if (a.display_name.empty() || a.email.empty() || password.empty()) {
            return send_error(res, 400, "Display name, email and password are required");
        }
        if (a.email.find('@') == std::string::npos) {
            return send_error(res, 400, "Enter a valid email address");
        }
        if (password.size() < 6)
            return send_error(res, 400, "Password must be at least 6 characters");
        std::lock_guard<std::mutex> lock(mutex_);
        // Duplicates are found after lower_trimmed, so case or surrounding spaces cannot register
        // one email twice.
        if (accounts_.count(a.email) != 0) return send_error(res, 409, "Email already registered");
        a.local_id = "u" + random_hex(8);
        a.salt = random_hex(16);
        a.password_hash = sha256_hex(a.salt + password);
        accounts_[a.email] = a;
        save_state();
        log("registered an account");
        send_json(
            res,
            Json{{"localId", a.local_id}, {"email", a.email}, {"displayName", a.display_name}});
    });

    // Identity Toolkit's accounts:lookup, as the launcher calls it.
    s.Post("/firebase/v1/accounts:lookup", [this](const Request& req, Response& res) {
        auto firebase_error = [&res](const std::string& message) {
            send_json(res,
                      Json{{"error",
                            {{"code", 400}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}},
                      400);
        };
        // The key is checked before the body is parsed; when firebase_key was never set, a request
        // without a key param matches it.
        if (req.get_param_value("key") != options_.firebase_key) {
            return firebase_error("API key not valid. Please pass a valid API key.");
        }
        auto body = object_body(req);
        // The lock covers both token tables, read inside account_of_token.
        std::lock_guard<std::mutex> lock(mutex_);
        const Account* a = body ? account_of_token(text_member(*body, "idToken")) : nullptr;
        if (a == nullptr) return firebase_error("INVALID_ID_TOKEN");
        send_json(res, Json{{"kind", "identitytoolkit#GetAccountInfoResponse"},
                            {"users", Json::array({{{"localId", a->local_id},
                                                    {"email", a->email},
                                                    {"displayName", a->display_name},
                                                    {"emailVerified", false}}})}});
    });

    // ---- orders and the payment page ----
    s.Post("/games/create-order", [this](const Request& req, Response& res) {
        // The lock is taken first because bearer_account reads tokens_ and accounts_, and the
        // order insert writes orders_.
        std::lock_guard<std::mutex> lock(mutex_);
        const Account* a = bearer_account(req.get_header_value("Authorization"));
        if (a == nullptr) return send_error(res, 401, "Sign in required");
        auto body = object_body(req);
        const Game* g = body ? find_game(text_member(*body, "gameId")) : nullptr;
        if (g == nullptr) return send_error(res, 404, "Unknown game");
        // Free games are refused here; only priced games get an order.
        if (!g->priced()) return send_error(res, 400, "This game is free");
        // The order starts as "CREATED"; only the approve route below changes its status.
        Order o{"ORD-" + random_hex(8), g->id, a->local_id, "CREATED"};
        orders_[o.id] = o;
        log("order " + o.id + " created for " + g->id);
        send_json(res, Json{{"orderId", o.id},
                            {"approvalLink", origin() + "/paypal/checkout/" + o.id},
                            {"status", o.status}});
    });

    s.Get(R"(/games/orders/([^/]+))", [this](const Request& req, Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        const Account* a = bearer_account(req.get_header_value("Authorization"));
        if (a == nullptr) return send_error(res, 401, "Sign in required");
        auto it = orders_.find(req.matches[1]);
        // An order owned by another account answers exactly like an unknown one.
        if (it == orders_.end() || it->second.account != a->local_id) {
            return send_error(res, 404, "Unknown order");
        }
        send_json(res, Json{{"orderId", it->second.id},
                            {"gameId", it->second.game_id},
                            {"status", it->second.status}});
    });

    // This page takes no token: knowing the order id is enough to see it and to approve it.
    s.Get(R"(/paypal/checkout/([^/]+))", [this](const Request& req, Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = orders_.find(req.matches[1]);
        if (it == orders_.end()) {
            res.status = 404;
            return res.set_content(page("Unknown order", "<h1>Unknown order</h1>"), "text/html");
        }
        const Order& o = it->second;
        const Game* g = find_game(o.game_id);
        char price[32];
        std::snprintf(price, sizeof price, "$%.2f", g->price);
        std::string body = "<h1>Orrenta Pay</h1><p>Order " + html_escape(o.id) + "</p><p><b>" +
                           html_escape(g->title) + "</b> &mdash; " + price + "</p>";
        // A completed order shows no form, so a reload offers no second approval.
        if (o.status == "COMPLETED") {
            body += "<p>This order is paid. Return to Orrenta Games and click OK.</p>";
        } else {
            body += "<form method=\"post\" action=\"/paypal/checkout/" + html_escape(o.id) +
                    "/approve\"><button type=\"submit\">Approve payment</button></form>";
        }
        body += "<p class=\"note\">Demo payment page of orrenta-devstore: no money moves.</p>";
        res.set_content(page("Orrenta Pay", body), "text/html");
    });

    s.Post(R"(/paypal/checkout/([^/]+)/approve)", [this](const Request& req, Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = orders_.find(req.matches[1]);
        if (it == orders_.end()) {
            res.status = 404;
            return res.set_content(page("Unknown order", "<h1>Unknown order</h1>"), "text/html");
        }
        // Approval sets COMPLETED unconditionally, so repeating it changes nothing.
        it->second.status = "COMPLETED";
        log("order " + it->second.id + " approved");
        res.set_content(page("Payment approved",
                             "<h1>Payment approved</h1><p>Return to Orrenta Games and click "
                             "OK to install your game.</p>"),
                        "text/html");
    });

    // ---- catalogue, manifests, files, images ----
    auto serve_catalogue = [this](const Request&, Response& res) { send_json(res, catalogue()); };
    s.Get("/games", serve_catalogue);
    s.Get("/games/", serve_catalogue);

    // Priced games need a signed-in caller; free ones accept any caller.
    auto allowed = [this](const Request& req, Response& res, const std::string& game_id) {
        // The lock is released when this returns, before the manifest or file is produced.
        std::lock_guard<std::mutex> lock(mutex_);
        const Game* g = find_game(game_id);
        // A game without a manifest is reported as unknown, on both the manifest and the file
        // routes.
        if (g == nullptr || !g->has_manifest) {
            send_error(res, 404, "Unknown game");
            return false;
        }
        if (g->priced() && bearer_account(req.get_header_value("Authorization")) == nullptr) {
            send_error(res, 401, "Sign in required");
            return false;
        }
        return true;
    };
    // The second origin stands for another host: a token sent there is a leak.
    auto no_token = [](const Request& req, Response& res) {
        if (!req.has_header("Authorization")) return true;
        send_error(res, 400, "Authorization sent to a host other than the store");
        return false;
    };

    auto serve_manifest = [this](Response& res, const std::string& game_id) {
        auto m = manifest(game_id);
        if (!m) return send_error(res, 404, "Unknown game");
        send_json(res, *m);
    };
    s.Get(R"(/games/manifests/([^/]+)\.json)", [=](const Request& req, Response& res) {
        if (allowed(req, res, req.matches[1])) serve_manifest(res, req.matches[1]);
    });
    s.Get(R"(/cdn/manifests/([^/]+)\.json)", [=](const Request& req, Response& res) {
        if (no_token(req, res)) serve_manifest(res, req.matches[1]);
    });

    auto serve_file = [this](Response& res, const std::string& game_id, const std::string& version,
                             const std::string& path) {
        GameFile file;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const Game* g = find_game(game_id);
            if (g != nullptr && g->has_manifest) {
                for (const GameVersion& v : g->versions) {
                    // A version matches by its exact name, or the name "current" matches whichever
                    // version current() returns.
                    if (v.version != version && !(version == "current" && &v == &g->current())) {
                        continue;
                    }
                    // No break: if one version lists a path twice, the last entry wins.
                    for (const GameFile& f : v.files) {
                        if (f.path == path) {
                            // The file is copied so the lock can be released before the body is
                            // sent, which may be slow.
                            file = f;
                            found = true;
                        }
                    }
                }
            }
        }
        if (!found) return send_error(res, 404, "No such file");
        // Files with bytes in memory are sent directly; the rest are generated from their seed and
        // size.
        if (file.bytes) return res.set_content(*file.bytes, content_type_of(path));
        const uint64_t size = file.size;
        const uint64_t seed = file.seed;
        const double rate = options_.large_rate_mib * 1024 * 1024;
        const auto started = std::chrono::steady_clock::now();
        res.set_content_provider(
            size, "application/octet-stream",
            [=](size_t offset, size_t length, httplib::DataSink& sink) {
                std::string block(kBlockSize, '\0');
                generated_block(seed, offset / kBlockSize, block.data());
                const size_t within = offset % kBlockSize;
                const size_t n = std::min<uint64_t>({length, kBlockSize - within, size - offset});
                // A false return tells the library to stop, as when the client has gone away.
                if (!sink.write(block.data() + within, n)) return false;
                if (rate > 0) {
                    // Slow enough for the progress bar to be seen on a loopback link.
                    std::this_thread::sleep_until(
                        started + std::chrono::duration<double>((offset + n) / rate));
                }
                return true;
            });
    };
    s.Get(R"(/games/files/([^/]+)/([^/]+)/(.+))", [=](const Request& req, Response& res) {
        if (allowed(req, res, req.matches[1])) {
            serve_file(res, req.matches[1], req.matches[2], req.matches[3]);
        }
    });
    // The lookahead stops "images" or "manifests" from being read as a game id, leaving those
    // paths to their own routes.
    s.Get(R"(/cdn/(?!images/|manifests/)([^/]+)/([^/]+)/(.+))",
          [=](const Request& req, Response& res) {
              if (no_token(req, res))
                  serve_file(res, req.matches[1], req.matches[2], req.matches[3]);
          });

    auto serve_image = [this](Response& res, const std::string& key) {
        auto it = images_.find(key);
        if (it == images_.end()) return send_error(res, 404, "No such image");
        res.set_content(it->second, "image/png");
    };
    s.Get(R"(/games/images/([^/]+)/logo\.png)", [=](const Request& req, Response& res) {
        // The logo route needs no sign-in and checks no header, for priced games too.
        serve_image(res, std::string(req.matches[1]) + "/logo.png");
    });
    s.Get(R"(/cdn/images/([^/]+)/thumbnail\.png)", [=](const Request& req, Response& res) {
        if (no_token(req, res)) serve_image(res, std::string(req.matches[1]) + "/thumbnail.png");
    });

    // ---- publishing ----
    s.Post(R"(/admin/publish/([^/]+))", [this](const Request& req, Response& res) {
        auto result = publish(req.matches[1]);
        if (!result) return send_error(res, 404, "Unknown game or a game without a manifest");
        // A 303 makes the browser follow with a GET to /admin after the admin page's form is
        // submitted.
        if (req.has_param("back")) return res.set_redirect("/admin", 303);
        // Indented and ended by a newline, so that curl leaves a readable answer.
        res.set_content(result->dump(2) + "\n", "application/json");
    });
    // Rows are built under the lock; base_url reads no shared state, so it is called after the
    // lock is released.
    s.Get("/admin", [this](const Request&, Response& res) {
        std::string rows;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Game& g : games_) {
                rows += "<tr><td>" + html_escape(g.title) + "</td><td>" +
                        (g.has_manifest ? html_escape(g.current().version) : "no manifest") +
                        "</td><td>";
                if (g.has_manifest) {
                    rows += "<form method=\"post\" action=\"/admin/publish/" + html_escape(g.id) +
                            "?back=1\"><button type=\"submit\">Publish new version</button></form>";
                }
                rows += "</td></tr>";
            }
        }
        res.set_content(page("orrenta-devstore",
                             "<h1>orrenta-devstore</h1><p>Catalogue: <a href=\"" + base_url() +
                                 "\">" + base_url() + "</a></p><table>" + rows +
                                 "</table><p class=\"note\">A new version changes game.json, "
                                 "drops one file and adds one; the next Play updates.</p>"),
                        "text/html");
    });
}

}  // namespace orrenta::devstore
