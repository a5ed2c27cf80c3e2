// A loopback HTTP server for the install tests: each test sets its routes, and the server
// records what the client sent.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace orrenta::test {

class FileServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FileServer() {
        loopback_.server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req.path);
                auth_[req.path] = req.get_header_value("Authorization");
                ports_.push_back(req.remote_port);
                auto it = routes_.find(req.path);
                if (it != routes_.end()) handler = it->second;
            }
            if (handler) {
                handler(req, res);
            } else {
                res.status = 404;
            }
        });
        // The catalogue that a window loads at its start, when the server is its store: empty.
        serve("/games", "[]");
        loopback_.start();
    }

    std::string url(const std::string& path) const { return loopback_.url(path); }

    void route(const std::string& path, Handler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = std::move(handler);
    }

    // Serves `body` with a Content-Length, or chunked without one.
    void serve(const std::string& path, const std::string& body, bool length = true) {
        route(path, [body, length](const httplib::Request&, httplib::Response& res) {
            if (length) {
                res.set_content(body, "application/octet-stream");
                return;
            }
            res.set_chunked_content_provider(
                "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                    if (offset < body.size()) {
                        sink.write(body.data() + offset, body.size() - offset);
                    } else {
                        sink.done();
                    }
                    return true;
                });
        });
    }

    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    long count(const std::string& path) const {
        const auto all = requests();
        return std::count(all.begin(), all.end(), path);
    }
    // The Authorization header of the last request for `path` ("" when none was sent).
    std::string auth(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = auth_.find(path);
        return it == auth_.end() ? std::string() : it->second;
    }
    std::vector<int> ports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ports_;
    }

  private:
    LoopbackServer loopback_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<std::string> requests_;
    std::map<std::string, std::string> auth_;
    std::vector<int> ports_;
};

}  // namespace orrenta::test
