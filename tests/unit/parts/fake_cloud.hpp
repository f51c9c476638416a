// Test-side access to the shared fake cloud (tests/fakecloud/fakecloud.py) at the test build's API
// base URL: scripting answers for one agent id and reading back what that agent sent.
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "support/http/client.hpp"
#include "support/log/log.hpp"
#include "support/raw_server.hpp"

namespace velkari::testing {

namespace json = boost::json;

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
};

// A unique agent id per call, so tests may run side by side against one fake cloud.
inline std::string unique_agent_id(const std::string& prefix) {
    static std::atomic<int> counter{0};
    std::random_device random;
    return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(random() % 1000000);
}

// The child of a "threadsafe" death test runs the fixture's SetUp again, with a folder of its own,
// and ends in _Exit, past TearDown: call this inside the death statement so that the child removes
// its folder as the fatal line is written.
inline void remove_at_fatal_error(const std::filesystem::path& dir) {
    log::add_observer([dir](log::Level, std::string_view target, std::string_view) {
        if (target != log::targets::errors) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
}

// One scripted answer: a JSON body, or a text body when `body` is a string.
inline json::object answer(int status, json::value body = nullptr) {
    json::object a;
    a["status"] = status;
    if (body.is_string()) a["body"] = body;
    else if (!body.is_null()) a["json"] = body;
    return a;
}

class FakeCloud {
public:
    explicit FakeCloud(std::string agent_id) : agent_(std::move(agent_id)) { call("POST", "/_fake/reset", object()); }

    const std::string& agent() const { return agent_; }

    // Each answer: {"status": 200, "json": {...}} or {"body": "..."}, optional "delay" (s), "drop".
    // The last answer repeats.
    void script(const std::string& method, const std::string& path, json::array answers) {
        json::object spec = object();
        spec["method"] = method;
        spec["path"] = path;
        spec["answers"] = std::move(answers);
        call("POST", "/_fake/script", spec);
    }

    std::vector<RecordedRequest> requests() {
        json::value all = json::parse(call("GET", "/_fake/requests?agent=" + agent_, std::nullopt));
        std::vector<RecordedRequest> out;
        for (const auto& r : all.as_array()) {
            RecordedRequest rec{json::value_to<std::string>(r.at("method")),
                                json::value_to<std::string>(r.at("path")),
                                {},
                                json::value_to<std::string>(r.at("body"))};
            for (const auto& h : r.at("headers").as_array())
                rec.headers.emplace_back(json::value_to<std::string>(h.at(0)), json::value_to<std::string>(h.at(1)));
            out.push_back(std::move(rec));
        }
        return out;
    }

private:
    json::object object() const {
        json::object o;
        o["agent"] = agent_;
        return o;
    }

    std::string call(const std::string& method, const std::string& path, std::optional<json::object> payload) {
        support::http::Request request;
        request.method = method;
        request.url = std::string(velkari::build::api_base_url) + path;
        request.headers = {{"Content-Type", "application/json"}};
        if (payload) request.body = json::serialize(*payload);
        request.timeout = std::chrono::seconds(30);
        auto answer = run(support::http::send(std::move(request)));
        if (!answer)
            throw std::runtime_error("fake cloud unreachable (source tests/peers/start.sh): " + answer.error().message);
        if (answer->status != 200) throw std::runtime_error("fake cloud refused " + path + ": " + answer->body);
        return answer->body;
    }

    std::string agent_;
};

// Records every log line with its target, at every level, for the life of the object.
class TargetCapture {
public:
    TargetCapture() {
        log::init(log::Level::trace);
        id_ = log::add_observer([this](log::Level level, std::string_view target, std::string_view message) {
            static constexpr const char* words[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(target) + " " + words[static_cast<int>(level)] + ": " + std::string(message));
        });
    }
    ~TargetCapture() { log::remove_observer(id_); }
    // "<target> <LEVEL>: <message>"
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    int id_;
};

}  // namespace velkari::testing
