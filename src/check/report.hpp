// What the device check prints: one finding per check, as lines or as a JSON array, with every
// secret it has met blanked out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkari::check {

enum class Status { ok, warn, fail };

std::string_view status_name(Status status);

struct Outcome {
    std::string check;
    Status status = Status::ok;
    std::string detail;               // what the check found
    std::optional<std::string> hint;  // what to do about it; only for warn and fail
};

Outcome ok(std::string check, std::string detail);
Outcome warn(std::string check, std::string detail, std::string hint);
Outcome fail(std::string check, std::string detail, std::string hint);

// Texts that must never be printed (the agent secret, the link token, proxy credentials); each is
// replaced by "***" wherever it appears in a finding.
class Redactor {
public:
    void add(std::string secret);
    std::string apply(std::string text) const;

private:
    std::vector<std::string> secrets_;
};

// The text on one line: line breaks and other control characters become spaces.
std::string one_line(std::string_view text);

// One line per check: status, name, detail and, for warn and fail, "-> " and the hint.
std::string render_text(const std::vector<Outcome>& outcomes, const Redactor& redactor);
// A JSON array of {"check", "status", "detail", "hint"} objects, hint null when there is none.
std::string render_json(const std::vector<Outcome>& outcomes, const Redactor& redactor);

// 1 when a check failed, else 0.
int exit_status(const std::vector<Outcome>& outcomes);

}  // namespace velkari::check
