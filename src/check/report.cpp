/*
 * Turns a list of findings into the printed report and the exit code. Both renderers pass each
 * finding through `printable`, which flattens detail and hint to one line and then blanks the
 * secrets, so text and JSON carry the same words. The redactor knows only what `add` was given
 * before rendering. `exit_status` reads the raw findings and depends on neither renderer.
 */
#include "check/report.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace velkari::check {

namespace json = boost::json;

std::string_view status_name(Status status) {
    switch (status) {
        case Status::ok: return "ok";
        case Status::warn: return "warn";
        case Status::fail: return "fail";
    }
    // Reached only by a value outside the enum, which is then named as a failure.
    return "fail";
}

Outcome ok(std::string check, std::string detail) { return {std::move(check), Status::ok, std::move(detail), {}}; }

Outcome warn(std::string check, std::string detail, std::string hint) {
    return {std::move(check), Status::warn, std::move(detail), std::move(hint)};
}

Outcome fail(std::string check, std::string detail, std::string hint) {
    return {std::move(check), Status::fail, std::move(detail), std::move(hint)};
}

void Redactor::add(std::string secret) {
    // Very short texts would blank out ordinary words; no real secret is that short.
    if (secret.size() < 3) return;
    secrets_.push_back(std::move(secret));
    // Longest first, so that a secret containing another is blanked whole.
    std::ranges::sort(secrets_, [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Redactor::apply(std::string text) const {
    for (const auto& secret : secrets_) {
        // The search resumes behind the three stars just written, so a secret that itself matches
        // "***" cannot loop forever. With "abc", "xabcabc" becomes "x***abc", then "x******".
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // As a signed char, a UTF-8 byte above 0x7f would be negative, pass the `< 0x20` test and
    // become a space.
    for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

namespace {

// The finding as printed: on one line, without secrets, a hint only where something is to be done.
Outcome printable(const Outcome& o, const Redactor& redactor) {
    Outcome p{o.check, o.status, redactor.apply(one_line(o.detail)), std::nullopt};
    if (o.status != Status::ok && o.hint) p.hint = redactor.apply(one_line(*o.hint));
    return p;
}

}  // namespace

std::string render_text(const std::vector<Outcome>& outcomes, const Redactor& redactor) {
    std::size_t width = 0;
    for (const auto& o : outcomes) width = std::max(width, o.check.size());
    std::string out;
    for (const auto& o : outcomes) {
        const Outcome p = printable(o, redactor);
        // Four columns fit the longest status name; `width` fills the nested braces, so with "dns"
        // and "storage" both names take seven columns.
        out += fmt::format("{:<4}  {:<{}}  {}", status_name(p.status), p.check, width, p.detail);
        if (p.hint) out += fmt::format(" -> {}", *p.hint);
        out += '\n';
    }
    return out;
}

std::string render_json(const std::vector<Outcome>& outcomes, const Redactor& redactor) {
    json::array list;
    for (const auto& o : outcomes) {
        const Outcome p = printable(o, redactor);
        json::object item;
        item["check"] = p.check;
        item["status"] = status_name(p.status);
        item["detail"] = p.detail;
        if (p.hint) item["hint"] = *p.hint;
        else item["hint"] = nullptr;
        list.emplace_back(std::move(item));
    }
    return json::serialize(list) + "\n";
}

// Warnings alone, or an empty list, give 0.
int exit_status(const std::vector<Outcome>& outcomes) {
    return std::ranges::any_of(outcomes, [](const Outcome& o) { return o.status == Status::fail; }) ? 1 : 0;
}

}  // namespace velkari::check
