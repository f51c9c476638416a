/*
 * Fixes which manifest documents parse_manifest accepts and what it reads from them. Most
 * documents come from one helper that assembles a valid text from replaceable pieces, so a case
 * differs from the accepted base in a single spot. The tests cover the values read, a table of
 * accepted and refused texts, the equality of absent and null optional members, and the second way
 * in, through an already parsed JSON value. The parser is strict about the keys it knows and
 * lenient about those it does not.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "parts/manifest/manifest.hpp"

using namespace velkari::parts::manifest;

namespace {

// A complete manifest with one placeholder per record, so that each case changes just one spot.
std::string manifest(
    std::string top_extra = "", std::string registry = R"("host":"h","username":"u","password":"p")",
    std::string program = R"("id":"p1","name":"Program","bundleUrl":"https://b/x.zip","imageName":"img:1")",
    std::string access = R"("isVisibleOnDeviceAppScreen":true,"deviceScreenAppUrl":"http://x","appIcon":"i.png")") {
    // The pieces are the inside of each record, without braces. top_extra goes straight before
    // "registry", so a non-empty one must end with a comma; additions to the other pieces begin
    // with one.
    return R"({"deviceName":"dev","buildId":"b1",)" + top_extra + R"("registry":{)" + registry + R"(},"program":{)" +
           program + R"(},"accessibility":{)" + access + "}}";
}

TEST(Manifest, ReadsEveryMember) {
    auto m = parse_manifest(manifest());
    // Stops the test here on a refused document, since the lines below dereference the result.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->device_name, "dev");
    EXPECT_EQ(m->build_id, "b1");
    EXPECT_EQ(m->registry.host, "h");
    EXPECT_EQ(m->registry.username, "u");
    EXPECT_EQ(m->registry.password, "p");
    EXPECT_EQ(m->program.id, "p1");
    EXPECT_EQ(m->program.name, "Program");
    EXPECT_EQ(m->program.bundle_url, "https://b/x.zip");
    EXPECT_EQ(m->program.image_name, "img:1");
    EXPECT_TRUE(m->accessibility.is_visible_on_device_app_screen);
    // The optional members are compared with plain text directly; an absent one would compare
    // unequal, so this also proves that it is present.
    EXPECT_EQ(m->accessibility.device_screen_app_url, "http://x");
    EXPECT_EQ(m->accessibility.app_icon, "i.png");
}

// Required members must be present, of the right type and not null, though empty strings pass.
// Unknown keys may hold anything, even an object that repeats its own key, while a known key given
// twice is refused even when both values are equal.
TEST(Manifest, AcceptedAndRefusedDocuments) {
    // The same text as the helper's defaults, spelled out because C++ cannot skip an argument:
    // changing the accessibility piece means passing all those before it.
    const std::string base_registry = R"("host":"h","username":"u","password":"p")";
    const std::string base_program = R"("id":"p1","name":"Program","bundleUrl":"https://b/x.zip","imageName":"img:1")";
    // "what" names the case in a failure message and "text" is the whole document. The truncated
    // case keeps 40 characters, which ends inside the key "registry" after "regi".
    struct Case {
        std::string what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"only the visibility flag", manifest("", base_registry, base_program, R"("isVisibleOnDeviceAppScreen":false)"),
         true},
        {"null optional members",
         manifest("", base_registry, base_program,
                  R"("isVisibleOnDeviceAppScreen":false,"deviceScreenAppUrl":null,"appIcon":null)"),
         true},
        {"unknown keys everywhere, any value",
         manifest(R"("extra":{"a":1,"a":2},"more":[1,{"x":null}],)", base_registry + R"(,"port":5000)",
                  base_program + R"(,"hardRealtime":true)", R"("isVisibleOnDeviceAppScreen":true,"colour":{"r":1})"),
         true},
        {"empty strings",
         manifest("", R"("host":"","username":"","password":"")", R"("id":"","name":"","bundleUrl":"","imageName":"")",
                  R"("isVisibleOnDeviceAppScreen":true)"),
         true},
        {"keys in another order",
         R"({"accessibility":{"isVisibleOnDeviceAppScreen":true},"program":{"imageName":"i",)"
         R"("bundleUrl":"b","name":"n","id":"x"},"registry":{"password":"p","username":"u",)"
         R"("host":"h"},"buildId":"b","deviceName":"d"})",
         true},
        {"white space around the document", " \n" + manifest() + "\n ", true},

        {"not an object", R"(["deviceName"])", false},
        {"registry null",
         R"({"deviceName":"dev","buildId":"b1","registry":null,"program":{)" + base_program +
             R"(},"accessibility":{"isVisibleOnDeviceAppScreen":true}})",
         false},
        {"registry missing",
         R"({"deviceName":"dev","buildId":"b1","program":{)" + base_program +
             R"(},"accessibility":{"isVisibleOnDeviceAppScreen":true}})",
         false},
        {"password null", manifest("", R"("host":"h","username":"u","password":null)"), false},
        {"password missing", manifest("", R"("host":"h","username":"u")"), false},
        {"visibility as a string", manifest("", base_registry, base_program, R"("isVisibleOnDeviceAppScreen":"true")"),
         false},
        {"visibility missing", manifest("", base_registry, base_program, R"("appIcon":"x")"), false},
        {"optional member of another type",
         manifest("", base_registry, base_program, R"("isVisibleOnDeviceAppScreen":true,"appIcon":1)"), false},
        {"required string as a number",
         manifest("", base_registry, R"("id":7,"name":"n","bundleUrl":"b","imageName":"i")"), false},
        {"key names are case-sensitive", manifest("", R"("Host":"h","username":"u","password":"p")"), false},
        {"top-level key twice, both valid",
         R"({"deviceName":"a","deviceName":"b","buildId":"b1","registry":{)" + base_registry + R"(},"program":{)" +
             base_program + R"(},"accessibility":{"isVisibleOnDeviceAppScreen":true}})",
         false},
        {"registry key twice", manifest("", base_registry + R"(,"host":"h")"), false},
        {"program key twice", manifest("", base_registry, base_program + R"(,"id":"p1")"), false},
        {"accessibility key twice",
         manifest("", base_registry, base_program,
                  R"("isVisibleOnDeviceAppScreen":true,"appIcon":null,"appIcon":null)"),
         false},
        {"a record twice", manifest(R"("registry":{"host":"h","username":"u","password":"p"},)"), false},
        {"trailing data", manifest() + "{}", false},
        {"truncated", manifest().substr(0, 40), false},
        {"empty text", "", false},
        {"invalid UTF-8 in a string",
         manifest("", R"("host":"h)" + std::string("\xff") + R"(","username":"u","password":"p")"), false},
    };
    // Compares just acceptance, so a refusal passes whatever its reason; a case must therefore
    // have no second defect that would hide the one it names.
    for (const auto& c : cases) EXPECT_EQ(parse_manifest(c.text).has_value(), c.accepted) << c.what << ": " << c.text;
}

TEST(Manifest, AbsentAndNullOptionalMembersAreTheSame) {
    const std::string reg = R"("host":"h","username":"u","password":"p")";
    const std::string prog = R"("id":"p1","name":"n","bundleUrl":"b","imageName":"i")";
    // The visibility flag is the one accessibility member that must be given.
    auto absent = parse_manifest(manifest("", reg, prog, R"("isVisibleOnDeviceAppScreen":false)"));
    auto null = parse_manifest(
        manifest("", reg, prog, R"("isVisibleOnDeviceAppScreen":false,"deviceScreenAppUrl":null,"appIcon":null)"));
    // Both documents must parse before their members are read.
    ASSERT_TRUE(absent && null);
    // Both forms must end as an empty optional, not as an empty string, so that callers need a
    // single test for "not given".
    EXPECT_FALSE(absent->accessibility.device_screen_app_url);
    EXPECT_FALSE(absent->accessibility.app_icon);
    EXPECT_FALSE(null->accessibility.device_screen_app_url);
    EXPECT_FALSE(null->accessibility.app_icon);
}

// A parsed value goes through the same checks on types and nulls. Repeated keys can be tested from
// text alone, because a Boost.JSON object holds each key once and the repetition is gone after
// parsing.
TEST(Manifest, ParsedValueFollowsTheSameRules) {
    EXPECT_TRUE(parse_manifest(boost::json::parse(manifest())));
    EXPECT_FALSE(parse_manifest(boost::json::parse(manifest("", R"("host":"h","username":"u","password":null)"))));
    // A JSON value that holds a string is refused as a non-object; its content is not parsed as a
    // document.
    EXPECT_FALSE(parse_manifest(boost::json::value("text")));
}

}  // namespace
