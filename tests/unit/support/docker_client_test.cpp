// The engine client against the real engine (tests/peers/start-docker.sh) and, for answers a healthy
// engine never gives, against a scripted Unix-socket peer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "support/codec/base64.hpp"
#include "support/docker/client.hpp"
#include "support/docker/detail.hpp"
#include "support/docker_test_util.hpp"

using namespace velkari::support::docker;
using velkari::support::async::awaitable;
using namespace velkari::testing;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Connects to the engine named by DOCKER_HOST. A bad address throws, which ends the calling test
// as a failure instead of going on with an empty result.
Client local_client(std::chrono::steady_clock::duration timeout = default_timeout) {
    auto c = Client::connect_unix(env("DOCKER_HOST"), timeout);
    if (!c) throw std::runtime_error(to_string(c.error()));
    return *c;
}

// The smallest configuration the tests need: the test image, host networking and no restarts, so a
// container that exits stays exited.
ContainerConfig plain_config(std::vector<std::string> cmd) {
    ContainerConfig c;
    c.image = env("QRV_TEST_IMAGE");
    c.cmd = std::move(cmd);
    c.network_mode = "host";
    c.restart_policy = {"no", 0};
    return c;
}

// Creates a container (and registers it for cleanup); gives its id.
std::string create(Client& client, ContainerCleanup& cleanup, const std::string& name, ContainerConfig config) {
    // Registered before the request, so the container is cleaned up even if the creation succeeds
    // and its answer is then lost.
    cleanup.add(name);
    auto created = drive(client.create_container(name, std::move(config)));
    if (!created) throw std::runtime_error(to_string(created.error()));
    return created->id;
}

TEST(DockerAddress, LocalDefaultsFollowDockerHostOnlyForUnixSockets) {
    struct Case {
        const char* docker_host;
        std::string expected;
    } cases[] = {
        {nullptr, "unix:///var/run/docker.sock"},
        {"", "unix:///var/run/docker.sock"},
        {"unix:///run/user/1000/docker.sock", "unix:///run/user/1000/docker.sock"},
        {"tcp://127.0.0.1:2375", "unix:///var/run/docker.sock"},
        {"UNIX:///x.sock", "unix:///var/run/docker.sock"},
        {"/var/run/other.sock", "unix:///var/run/docker.sock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_host(c.docker_host), c.expected) << (c.docker_host ? c.docker_host : "unset");
}

// The good entries name sockets that do not exist and still pass, which shows that the constructor
// looks at the address alone.
TEST(DockerAddress, UnusableAddressesFailAtConstructionWithoutIo) {
    struct Case {
        std::string host;
        // Whether the address is accepted. The refused ones are an empty path, another scheme, a
        // path of 201 characters, which does not fit a Unix socket address, and a path with a zero
        // byte inside. That last string passes its length, 11, so that the byte is kept.
        bool ok;
    } cases[] = {
        {"unix:///nonexistent/dir/docker.sock", true},  // nothing is contacted yet
        {"unix://relative.sock", true},
        {"unix://", false},
        {"tcp://127.0.0.1:2375", false},
        {"unix:///" + std::string(200, 'a'), false},
        {std::string("unix:///a\0b", 11), false},
    };
    for (const auto& c : cases) {
        auto client = Client::connect_unix(c.host);
        EXPECT_EQ(client.has_value(), c.ok) << c.host;
        if (!client) {
            EXPECT_EQ(client.error().kind, Error::Kind::invalid_address);
        }
    }
}

TEST(DockerClient, NegotiatesTheEnginesLowerVersionOnceAndUsesItForEveryPath) {
    std::string engine_version =
        shell("curl -s -D - -o /dev/null --unix-socket " + env("DOCKER_HOST").substr(7) +
              " http://engine/_ping | tr -d '\\r' | awk -F': ' 'tolower($1)==\"api-version\" {print $2}'");
    while (!engine_version.empty() && engine_version.back() == '\n') engine_version.pop_back();
    ASSERT_FALSE(engine_version.empty());

    auto client = local_client();
    // Creating the client contacts nothing, so no version is agreed until the first request.
    EXPECT_FALSE(client.negotiated_version());
    auto listed = drive(client.list_containers({.all = true}));
    ASSERT_TRUE(listed) << to_string(listed.error());
    double engine = std::stod(engine_version);
    // The lower of the two versions is used: an engine that reports 1.41 is addressed as 1.41, one
    // that reports 1.45 as 1.43.
    EXPECT_EQ(*client.negotiated_version(), engine < 1.43 ? engine_version : "1.43");
}

// The engine's version and data root as the engine's own command line reports them.
TEST(DockerEngine, VersionAndInfoMatchTheEnginesCommandLine) {
    // Command output ends in a line feed that the client's values do not have.
    auto trimmed = [](std::string s) {
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    };
    // Points the command line at the same engine as the client, so both sides describe one server.
    const std::string cli = "DOCKER_HOST=" + env("DOCKER_HOST") + " docker ";
    auto client = local_client();
    auto version = drive(client.version());
    ASSERT_TRUE(version) << to_string(version.error());
    EXPECT_EQ(version->version, trimmed(shell(cli + "version -f '{{.Server.Version}}'")));
    EXPECT_EQ(version->api_version, trimmed(shell(cli + "version -f '{{.Server.APIVersion}}'")));
    auto info = drive(client.info());
    ASSERT_TRUE(info) << to_string(info.error());
    EXPECT_EQ(info->docker_root_dir, trimmed(shell(cli + "info -f '{{.DockerRootDir}}'")));
    EXPECT_EQ(info->logging_driver, trimmed(shell(cli + "info -f '{{.LoggingDriver}}'")));
}

TEST(DockerClient, VersionNegotiationAgainstScriptedPings) {
    struct Case {
        // What the scripted ping reports. Lower versions are taken over; a higher minor, a higher
        // major, unreadable text and a missing header all lead to 1.43.
        std::optional<std::string> reported;  // nothing: no Api-Version header
        std::string used;
    } cases[] = {
        {"1.41", "1.41"}, {"1.24", "1.24"}, {"1.43", "1.43"},       {"1.45", "1.43"},
        {"2.0", "1.43"},  {"junk", "1.43"}, {std::nullopt, "1.43"},
    };
    for (const auto& c : cases) {
        // The script receives a request's head and returns the raw answer; the ping gets the
        // case's version and anything else an empty list.
        ScriptedSocket peer([&](const std::string& head) -> std::optional<std::string> {
            if (head.starts_with("GET /_ping "))
                return c.reported ? ping_answer(*c.reported) : http_answer(200, "OK", "OK");
            return http_answer(200, "OK", "[]");
        });
        auto client = *Client::connect_unix(peer.host());
        ASSERT_TRUE(drive(client.list_containers({})));
        // The same listing again: it must reuse the agreed version without a second ping.
        ASSERT_TRUE(drive(client.list_containers({})));
        auto heads = peer.heads();
        ASSERT_EQ(heads.size(), 3u) << "one ping, then the two requests";
        EXPECT_EQ(request_line(heads[0]), "GET /_ping HTTP/1.1");
        // The version appears as the path's first segment, and default options are still written
        // out in full, with the filters as an encoded empty object.
        EXPECT_EQ(request_line(heads[1]),
                  "GET /v" + c.used + "/containers/json?all=false&size=false&filters=%7B%7D HTTP/1.1")
            << c.reported.value_or("none");
        EXPECT_EQ(request_line(heads[2]), request_line(heads[1]));
    }
}

// One call per kind of request, with the request lines compared as a whole list, so order,
// encoding and the absence of extra requests are checked together.
TEST(DockerClient, RequestsCarryTheirQueryInOrderAndEncodeIdentifiers) {
    ScriptedSocket peer([](const std::string& head) -> std::optional<std::string> {
        if (head.starts_with("GET /_ping ")) return ping_answer("1.41");
        // Checked before the catch-all because a log request needs the multiplexed content type;
        // its empty body is a log without lines.
        if (head.find("/logs?") != std::string::npos)
            return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nContent-Length: 0\r\n\r\n";
        if (head.starts_with("POST /v1.41/containers/create"))
            return http_answer(201, "Created", R"({"Id":"abc","Warnings":[]})");
        return http_answer(200, "OK", head.starts_with("GET") ? "[]" : "");
    });
    auto client = *Client::connect_unix(peer.host());
    // Characters that a path and a query treat differently. In a path the space becomes %20 while
    // &, = and + stay; in a query value the space becomes + and those three are escaped. An id
    // goes into the path, a new container's name into the query.
    std::string odd = "a b/c?d&e=f%g+h";
    // The lambda object is a temporary that lives to the end of this statement, so its captures
    // stay valid for the whole run of the coroutine.
    drive([&]() -> awaitable<void> {
        // Arguments are named locals: g++ 12 miscompiles braced temporaries inside co_await.
        ListOptions list{.all = true, .size = false, .filters = "{}"};
        co_await client.list_containers(list);
        co_await client.start_container(odd);
        std::string x = "x";
        co_await client.stop_container(x);
        RemoveOptions remove{.v = false, .force = true, .link = false};
        co_await client.remove_container(odd, remove);
        auto config = plain_config({});
        co_await client.create_container(odd, config);
        std::string image = "localhost:5000/apps/busybox:1", creds = "creds";
        co_await client.create_image(image, creds);
        // A negative start and an empty tail must be passed on as they are, not dropped or
        // replaced.
        LogsOptions options{.follow = true, .since = -60, .until = 0, .timestamps = true, .tail = "", .tty = false};
        auto logs = co_await client.logs(odd, options);
        EXPECT_TRUE(logs);
    }());
    std::vector<std::string> lines;
    for (const auto& h : peer.heads()) lines.push_back(request_line(h));
    std::vector<std::string> expected = {
        "GET /_ping HTTP/1.1",
        "GET /v1.41/containers/json?all=true&size=false&filters=%7B%7D HTTP/1.1",
        "POST /v1.41/containers/a%20b%2Fc%3Fd&e=f%25g+h/start HTTP/1.1",
        "POST /v1.41/containers/x/stop HTTP/1.1",
        "DELETE /v1.41/containers/a%20b%2Fc%3Fd&e=f%25g+h?v=false&force=true&link=false HTTP/1.1",
        "POST /v1.41/containers/create?name=a+b%2Fc%3Fd%26e%3Df%25g%2Bh HTTP/1.1",
        "POST /v1.41/images/create?fromImage=localhost%3A5000%2Fapps%2Fbusybox%3A1&fromSrc=&repo=&tag=&platform=&changes= HTTP/1.1",
        "GET /v1.41/containers/a%20b%2Fc%3Fd&e=f%25g+h/logs?follow=true&stdout=true&stderr=true&since=-60&until=0&timestamps=true&tail= HTTP/1.1",
    };
    EXPECT_EQ(lines, expected);
    auto heads = peer.heads();
    ASSERT_EQ(heads.size(), expected.size());
    // Index 6 counts from the ping at 0: list, start, stop, remove, create, then the image pull,
    // which carries its credentials in a header and not in the query.
    EXPECT_NE(heads[6].find("\r\nX-Registry-Auth: creds\r\n"), std::string::npos);
}

// The engine sends a followed log as one chunk per line, often many in one read: every line that
// has arrived is handed out at once, the last one too, while the stream stays open. Lines read
// together with a bad frame or the end of the stream are handed out before the error or the end.
TEST(DockerClient, FollowedLinesArriveWithoutWaitingForTheNext) {
    auto frame_of = [](const std::string& text) {
        std::string frame{'\x01', 0, 0, 0, 0, 0, 0, static_cast<char>(text.size())};
        return frame + text;
    };
    auto line = [](int i) { return "2024-05-01T12:00:00Z line " + std::to_string(i) + "\n"; };
    auto lines_upto = [&](int n) {
        std::string frames;
        for (int i = 0; i < n; ++i) frames += frame_of(line(i));
        return frames;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n";
    // A header that announces 0x7f000000 bytes, about 2 GB, with nothing behind it. The length
    // alone must cause the error, without waiting for the data.
    const std::string oversized{'\x01', 0, 0, 0, '\x7f', 0, 0, 0};
    // What follows the last line: the stream stays open, breaks with an error, or ends.
    enum class Then { open, error, end };
    struct Case {
        const char* name;
        std::string answer;
        int lines;
        Then then;
        std::string error;
    };
    std::vector<Case> cases;
    {
        // Chunked without the closing zero-size chunk, so the client cannot take the answer as
        // finished.
        std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
        for (int i = 0; i < 50; ++i) {
            const std::string frame = frame_of(line(i));
            chunked += fmt::format("{:x}\r\n{}\r\n", frame.size(), frame);
        }
        cases.push_back({"lines one per chunk, stream open", chunked, 50, Then::open, ""});
    }
    // Gives the exact length, so the client knows where the body ends; this serves the cases in
    // which the stream does end.
    auto whole = [&](const std::string& body) {
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    cases.push_back({"lines, then the end", whole(lines_upto(3)), 3, Then::end, ""});
    cases.push_back(
        {"lines, then a frame too large", whole(lines_upto(3) + oversized), 3, Then::error, "log frame too large"});
    // Twelve bytes of the fourth frame: the whole 8-byte header and 4 of the 28 bytes it promises.
    // The cut falls inside the text, after three complete lines.
    cases.push_back({"lines, then the end inside a frame", whole(lines_upto(3) + frame_of(line(3)).substr(0, 12)), 3,
                     Then::error, "the log stream ended inside a frame"});

    for (const auto& c : cases) {
        ScriptedSocket peer(
            [&](const std::string& h) -> std::optional<std::string> {
                if (h.starts_with("GET /_ping ")) return ping_answer("1.43");
                return c.answer;
            },
            true);
        auto client = *Client::connect_unix(peer.host());
        // Collects the lines and what stopped the reading, so that both can be compared after the
        // coroutine has ended.
        struct Got {
            std::vector<std::string> texts;
            std::string after;  // "timeout", "end" or the error's text
        };
        auto got = drive([&]() -> awaitable<Got> {
            LogsOptions options{.follow = true, .since = 0, .until = 0, .timestamps = true, .tail = "", .tty = false};
            std::string id = "p";
            auto stream = co_await client.logs(id, options);
            Got out;
            if (!stream) co_return out;
            for (;;) {
                // A named local of the exact parameter type, which keeps a temporary out of the
                // co_await expression. Each wait gives up after 300 ms without an event.
                const std::optional<std::chrono::steady_clock::duration> wait = std::chrono::milliseconds(300);
                auto event = co_await stream->next(wait);
                if (!event) {
                    out.after = event.error().message;
                    break;
                }
                if (event->type == LogStream::Event::Type::timeout) {
                    // For the open stream this is the expected finish: all 50 lines were handed
                    // out and then nothing more came.
                    out.after = "timeout";
                    break;
                }
                if (event->type == LogStream::Event::Type::end) {
                    out.after = "end";
                    break;
                }
                out.texts.push_back(event->chunk.bytes);
            }
            co_return out;
        }());
        std::vector<std::string> expected;
        for (int i = 0; i < c.lines; ++i) expected.push_back(line(i));
        // The texts must be complete in the error cases too, since the good lines come before the
        // failure.
        EXPECT_EQ(got.texts, expected) << c.name;
        const std::string after = c.then == Then::open ? "timeout" : c.then == Then::end ? "end" : c.error;
        EXPECT_EQ(got.after, after) << c.name;
    }
}

// The engine expects URL-safe base64, with - and _ in place of + and /. The password is chosen so
// that the difference shows: in the JSON, the three bytes :"? end in the 6-bit value 63, which is
// / in the standard alphabet, and >?> ends in 62, which is +.
TEST(DockerClient, RegistryAuthIsTheCredentialsJsonInTheAlphabetTheEngineDecodes) {
    auto header = registry_auth_header("me", "?>?>~~", "localhost:5000/");
    EXPECT_EQ(header.find_first_of("+/"), std::string::npos);
    std::string standard = header;
    // Maps the two URL-safe characters back, because the decoder used here reads the standard
    // alphabet.
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    auto decoded = velkari::support::codec::base64_decode(standard);
    ASSERT_TRUE(decoded);
    // Fields without a value are present as null, and the server address keeps its trailing slash.
    EXPECT_EQ(*decoded,
              R"({"username":"me","password":"?>?>~~","auth":null,"email":null,"serveraddress":"localhost:5000/",)"
              R"("identitytoken":null,"registrytoken":null})");
}

// Each scripted peer fails in its own way, and the test checks how the client classifies it. In
// most cases the ping succeeds first, so the failure belongs to the listing.
TEST(DockerClient, FailuresAreReportedByKind) {
    struct Case {
        std::string name;
        // Returns the raw answer to a request, or nothing, which leaves the client waiting.
        std::function<std::optional<std::string>(const std::string&)> script;
        Error::Kind kind;
        // The HTTP status is reported for status errors. An answer with status 200 and a body that
        // cannot be used is malformed and carries 0.
        unsigned status;
    } cases[] = {
        {"no answer head in time", [](const std::string&) { return std::nullopt; }, Error::Kind::timeout, 0},
        {"error status with the engine's message",
         [](const std::string& h) -> std::optional<std::string> {
             return h.starts_with("GET /_ping") ? ping_answer()
                                                : http_answer(500, "Internal Server Error", R"({"message":"boom"})");
         },
         Error::Kind::status, 500},
        {"list that is not JSON",
         [](const std::string& h) -> std::optional<std::string> {
             return h.starts_with("GET /_ping") ? ping_answer() : http_answer(200, "OK", "[{\"Names\":");
         },
         Error::Kind::malformed, 0},
        {"list that is not an array",
         [](const std::string& h) -> std::optional<std::string> {
             return h.starts_with("GET /_ping") ? ping_answer() : http_answer(200, "OK", R"({"Names":["/a"]})");
         },
         Error::Kind::malformed, 0},
        {"names of the wrong type",
         [](const std::string& h) -> std::optional<std::string> {
             return h.starts_with("GET /_ping") ? ping_answer()
                                                : http_answer(200, "OK", R"([{"Names":"/a","State":"running"}])");
         },
         Error::Kind::malformed, 0},
        {"not HTTP at all",
         [](const std::string&) -> std::optional<std::string> { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); },
         Error::Kind::malformed, 0},
        {"connection closed mid-body",
         [](const std::string& h) -> std::optional<std::string> {
             return h.starts_with("GET /_ping") ? ping_answer() : "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[";
         },
         Error::Kind::malformed, 0},
    };
    for (const auto& c : cases) {
        ScriptedSocket peer(c.script);
        // The short time-out makes the silent peer fail after 300 ms.
        auto client = *Client::connect_unix(peer.host(), 300ms);
        auto listed = drive(client.list_containers({}));
        ASSERT_FALSE(listed) << c.name;
        EXPECT_EQ(listed.error().kind, c.kind) << c.name << ": " << debug_string(listed.error());
        EXPECT_EQ(listed.error().status, c.status) << c.name;
    }
    // The address is well formed, so construction succeeds; the missing socket shows up as a
    // connect error on the first request.
    auto missing = *Client::connect_unix("unix:///nonexistent/docker.sock");
    auto listed = drive(missing.list_containers({}));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, Error::Kind::connect);
    EXPECT_FALSE(missing.negotiated_version()) << "a failed ping is retried by the next request";
}

// The two renderings differ in purpose: one is a sentence for readers, the other shows kind,
// status and quoted message as fields.
TEST(DockerClient, ErrorRenderings) {
    Error status{Error::Kind::status, 404, "No such container: x"};
    EXPECT_EQ(to_string(status), "Docker responded with status code 404: No such container: x");
    EXPECT_EQ(debug_string(status), R"(DockerError { kind: Status, status: 404, message: "No such container: x" })");
}

namespace {

using Outcome = std::optional<Error>;

// Drops the value and keeps the error, so that requests with different result types fit one table
// of callables.
template <class T>
Outcome outcome(const Result<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

}  // namespace

// Every request, plain or streamed, against an engine that answers it with a given status: the
// statuses each request accepts (2xx; 304 too for start, stop and both removals) succeed, any other
// fails as a status error carrying the engine's message (its JSON `message`, its text, or the
// status line's reason when the body is empty). The request line shows each request's verb and path.
TEST(DockerClient, EachRequestAcceptsItsOwnStatusesAndReportsOthersWithTheEnginesMessage) {
    struct Request {
        const char* name;
        std::string request_line;
        // True for requests whose goal is already met when the engine answers 304, such as
        // starting a container that runs.
        bool takes_not_modified;
        // The callables capture nothing and take the client by reference, so each coroutine
        // depends just on the client, which outlives the drive call.
        std::function<awaitable<Outcome>(Client&)> call;
    };
    const std::vector<Request> requests = {
        {"version", "GET /v1.43/version HTTP/1.1", false,
         [](Client& c) -> awaitable<Outcome> { co_return outcome(co_await c.version()); }},
        {"info", "GET /v1.43/info HTTP/1.1", false,
         [](Client& c) -> awaitable<Outcome> { co_return outcome(co_await c.info()); }},
        {"list", "GET /v1.43/containers/json?all=false&size=false&filters=%7B%7D HTTP/1.1", false,
         [](Client& c) -> awaitable<Outcome> {
             ListOptions options;
             co_return outcome(co_await c.list_containers(options));
         }},
        {"inspect", "GET /v1.43/containers/x/json HTTP/1.1", false,
         [](Client& c) -> awaitable<Outcome> {
             std::string id = "x";
             co_return outcome(co_await c.inspect_container(id));
         }},
        {"create", "POST /v1.43/containers/create?name=x HTTP/1.1", false,
         [](Client& c) -> awaitable<Outcome> {
             ContainerConfig config;
             std::string name = "x";
             co_return outcome(co_await c.create_container(name, config));
         }},
        {"start", "POST /v1.43/containers/x/start HTTP/1.1", true,
         [](Client& c) -> awaitable<Outcome> {
             std::string id = "x";
             co_return outcome(co_await c.start_container(id));
         }},
        {"stop", "POST /v1.43/containers/x/stop HTTP/1.1", true,
         [](Client& c) -> awaitable<Outcome> {
             std::string id = "x";
             co_return outcome(co_await c.stop_container(id));
         }},
        {"remove", "DELETE /v1.43/containers/x?v=false&force=false&link=false HTTP/1.1", true,
         [](Client& c) -> awaitable<Outcome> {
             RemoveOptions options;
             std::string id = "x";
             co_return outcome(co_await c.remove_container(id, options));
         }},
        {"remove image", "DELETE /v1.43/images/x HTTP/1.1", true,
         [](Client& c) -> awaitable<Outcome> {
             std::string id = "x";
             co_return outcome(co_await c.remove_image(id));
         }},
        {"pull", "POST /v1.43/images/create?fromImage=x&fromSrc=&repo=&tag=&platform=&changes= HTTP/1.1", false,
         [](Client& c) -> awaitable<Outcome> {
             std::string image = "x", creds = "creds";
             co_return outcome(co_await c.create_image(image, creds));
         }},
        {"logs",
         "GET /v1.43/containers/x/logs?follow=false&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail= "
         "HTTP/1.1",
         false,
         [](Client& c) -> awaitable<Outcome> {
             LogsOptions options;
             // Stating the terminal flag spares the client from finding it out first; the expected
             // list has one request for the logs.
             options.tty = false;
             std::string id = "x";
             co_return outcome(co_await c.logs(id, options));
         }},
    };
    // The three answers cover the three sources of an error text: the status line's reason, the
    // JSON message, and a plain body, whose trailing line feed is dropped.
    struct Answer {
        const char* name;
        std::string answer;
        unsigned status;
        std::string text;  // the error's display form when refused
    } answers[] = {
        {"304 without a body", http_answer(304, "Not Modified", ""), 304,
         "Docker responded with status code 304: Not Modified"},
        {"404 with the engine's JSON message", http_answer(404, "Not Found", R"({"message":"No such container: x"})"),
         404, "Docker responded with status code 404: No such container: x"},
        {"500 with a text body", http_answer(500, "Internal Server Error", "driver failed\n"), 500,
         "Docker responded with status code 500: driver failed"},
    };
    for (const auto& a : answers) {
        ScriptedSocket peer([&](const std::string& head) -> std::optional<std::string> {
            if (head.starts_with("GET /_ping ")) return ping_answer("1.43");
            return a.answer;
        });
        // A new client per answer, so each peer sees one ping and then the eleven requests in
        // table order.
        auto client = *Client::connect_unix(peer.host());
        for (const auto& r : requests) {
            const Outcome got = drive(r.call(client));
            // None of the answers is a 2xx, so the one accepted combination is 304 with a request
            // that takes it.
            const bool accepted = a.status == 304 && r.takes_not_modified;
            if (accepted) {
                // The streamed message is evaluated just when the check fails, and then got does
                // hold an error to dereference.
                EXPECT_FALSE(got) << r.name << ", " << a.name << ": " << debug_string(*got);
                continue;
            }
            ASSERT_TRUE(got) << r.name << ", " << a.name;
            EXPECT_EQ(got->kind, Error::Kind::status) << r.name << ", " << a.name << ": " << debug_string(*got);
            EXPECT_EQ(got->status, a.status) << r.name << ", " << a.name;
            EXPECT_EQ(to_string(*got), a.text) << r.name << ", " << a.name;
        }
        std::vector<std::string> lines;
        for (const auto& h : peer.heads()) lines.push_back(request_line(h));
        // Refused requests count too: a request that was repeated, or that pinged again after an
        // error, would make this list longer.
        std::vector<std::string> expected = {"GET /_ping HTTP/1.1"};
        for (const auto& r : requests) expected.push_back(r.request_line);
        EXPECT_EQ(lines, expected) << a.name;
    }
}

// Takes one container through its whole life. The steps build on one another, so the table's order
// matters.
TEST(DockerEngine, ContainerLifecycleAgainstTheRealEngine) {
    ContainerCleanup cleanup;
    auto client = local_client();
    std::string name = unique_name("life");
    // Ends at once on SIGTERM, so the stop needs no grace period.
    std::string id = create(client, cleanup, name, plain_config({"sh", "-c", "trap 'exit 0' TERM; sleep 600 & wait"}));

    // Finds the container in the engine's listing by its first name, which the engine gives with a
    // leading slash. With all set to false the engine lists running containers alone.
    auto find = [&](bool all) {
        auto listed = drive(client.list_containers({.all = all}));
        if (!listed) throw std::runtime_error(to_string(listed.error()));
        for (auto& c : *listed)
            if (c.names && !c.names->empty() && (*c.names)[0] == "/" + name) return std::optional(c);
        return std::optional<ContainerSummary>{};
    };
    auto created = find(true);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id, id);
    EXPECT_EQ(created->state, "created");
    // Seconds since 1970. A missing value counts as 0 and fails the check.
    EXPECT_GT(created->created.value_or(0), 1600000000);
    EXPECT_FALSE(find(false)) << "not running yet";

    // One action, its expected result, and the state that the listing must show afterwards.
    // Repeated starts and stops are answered with 304, which the client takes as success. A failed
    // start of another name must leave this container running.
    struct Step {
        std::string what;
        std::function<Result<void>()> act;
        bool ok;
        unsigned status;
        std::string state_after;
    } steps[] = {
        {"start", [&] { return drive(client.start_container(name)); }, true, 0, "running"},
        {"start again (304)", [&] { return drive(client.start_container(name)); }, true, 0, "running"},
        {"stop", [&] { return drive(client.stop_container(name)); }, true, 0, "exited"},
        {"stop again (304)", [&] { return drive(client.stop_container(name)); }, true, 0, "exited"},
        {"start by id", [&] { return drive(client.start_container(id)); }, true, 0, "running"},
        {"start a missing container", [&] { return drive(client.start_container(name + "-missing")); }, false, 404,
         "running"},
        {"start a prefix of the name", [&] { return drive(client.start_container(name.substr(0, name.size() - 2))); },
         false, 404, "running"},
    };
    // The name cut by two characters must give 404: a shortened name does not match the container.
    for (const auto& s : steps) {
        auto r = s.act();
        EXPECT_EQ(r.has_value(), s.ok) << s.what << (r ? "" : ": " + to_string(r.error()));
        if (!r) {
            EXPECT_EQ(r.error().status, s.status) << s.what;
        }
        // Read through a new listing after each step, so the state comes from the engine and not
        // from the client's answer.
        EXPECT_EQ(find(true)->state, s.state_after) << s.what;
    }
    auto inspected = drive(client.inspect_container(name));
    ASSERT_TRUE(inspected);
    EXPECT_TRUE(inspected->running);
    EXPECT_FALSE(inspected->tty);
    // The raw inspection document is kept beside the parsed fields, and must itself be valid JSON.
    EXPECT_EQ(json::parse(inspected->json).at("Name").as_string(), "/" + name);

    // The container is still running at this point, so the removal has to be forced.
    ASSERT_TRUE(drive(client.remove_container(name, {.force = true})));
    EXPECT_FALSE(find(true));
    // Unlike a second stop, a second removal is an error: the container no longer exists.
    auto gone = drive(client.remove_container(name, {.force = true}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status, 404u);
    auto not_found = drive(client.inspect_container(name));
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().status, 404u);
}

TEST(DockerEngine, IdentifiersReachTheEngineUnchanged) {
    // An identifier encoded wrongly would come back changed: a bare + could turn into a space, a
    // bare %41 into the letter A, and a bare & would end a query value early.
    auto client = local_client();
    // The engine echoes the identifier it decoded from the path or the query.
    for (std::string odd : {"no such+thing", "x%41y", "a&b=c"}) {
        auto inspected = drive(client.inspect_container(odd));
        ASSERT_FALSE(inspected);
        EXPECT_EQ(inspected.error().message, "No such container: " + odd);
    }
    // Here the name travels in the query. It contains characters the engine does not allow, so
    // nothing is created and there is nothing to clean up.
    auto created = drive(client.create_container("bad name&x=1", plain_config({"true"})));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().status, 400u);
    EXPECT_NE(created.error().message.find("bad name&x=1"), std::string::npos) << created.error().message;
}

// A pull's data use comes from its progress: each layer's downloaded bytes once (its whole size when
// its download completed, what arrived when it broke off); layers already present and the
// extraction's counts add nothing.
TEST(DockerPullProgress, CountsEachLayersDownloadedBytesOnce) {
    // Layer a reports 100 and then 600 of 1000 bytes and completes, so it counts 1000. Layer b was
    // already present and counts 0 although its extraction reports 7000. Layer c stops at 50 of
    // 500 and counts 50. Layer d has unusable numbers and counts 0. The sum is 1050.
    const std::string lines =
        R"({"status":"Pulling from apps/x","id":"1"})"
        "\n"
        R"({"status":"Pulling fs layer","progressDetail":{},"id":"a"})"
        "\n"
        R"({"status":"Already exists","progressDetail":{},"id":"b"})"
        "\n"
        R"({"status":"Downloading","progressDetail":{"current":100,"total":1000},"progress":"[> ]","id":"a"})"
        "\n"
        R"({"status":"Downloading","progressDetail":{"current":600,"total":1000},"id":"a"})"
        "\n"
        R"({"status":"Verifying Checksum","progressDetail":{},"id":"a"})"
        "\n"
        R"({"status":"Download complete","progressDetail":{},"id":"a"})"
        "\n"
        R"({"status":"Extracting","progressDetail":{"current":1000,"total":1000},"id":"a"})"
        "\n"
        R"({"status":"Downloading","progressDetail":{"current":50,"total":500},"id":"c"})"
        "\n"
        R"({"status":"Extracting","progressDetail":{"current":7000,"total":7000},"id":"b"})"
        "\n"
        R"({"status":"Pull complete","progressDetail":{},"id":"a"})"
        "\n"
        R"({"status":"Downloading","progressDetail":{"current":"x","total":-5},"id":"d"})"
        "\n"
        R"({"status":"Digest: sha256:0"})";
    detail::PullProgress progress;
    std::string pending = lines;
    // Works through the complete lines. The last one has no line feed, so it stays in pending and
    // is checked by itself in the next call.
    ASSERT_TRUE(detail::check_progress_lines(pending, &progress));
    ASSERT_TRUE(detail::check_progress_line(pending, &progress));
    EXPECT_EQ(progress.downloaded(), 1050u);
}

// Each case pulls from the test registry with its own credentials and states how the pull must
// end.
TEST(DockerEngine, PullsThroughTheRegistryWithItsCredentials) {
    auto client = local_client();
    // Used both as the prefix of the image name and as the server address inside the credentials,
    // hence the slash.
    std::string registry = env("QRV_REGISTRY") + "/";
    struct Case {
        std::string what;
        std::string image;
        std::string user;
        std::string password;
        // Empty when the pull must succeed. The damaged layer fails with a stream error and status
        // 0: the engine had already answered with success when the error came in the progress.
        std::optional<Error::Kind> failure;
        unsigned status;
    } cases[] = {
        {"good credentials", env("QRV_REGISTRY_IMAGE"), env("QRV_REGISTRY_USER"), env("QRV_REGISTRY_PASSWORD"), {}, 0},
        {"credentials whose standard base64 has + and /",
         env("QRV_REGISTRY_IMAGE"),
         env("QRV_REGISTRY_USER2"),
         env("QRV_REGISTRY_PASSWORD2"),
         {},
         0},
        {"wrong password", env("QRV_REGISTRY_IMAGE"), env("QRV_REGISTRY_USER"), "wrong", Error::Kind::status, 500},
        {"missing image", "apps/missing:1", env("QRV_REGISTRY_USER"), env("QRV_REGISTRY_PASSWORD"), Error::Kind::status,
         404},
        {"damaged layer: error inside the progress stream", env("QRV_BROKEN_IMAGE"), env("QRV_REGISTRY_USER"),
         env("QRV_REGISTRY_PASSWORD"), Error::Kind::stream, 0},
    };
    // The precondition of the second case: its credentials are not the same in both alphabets.
    std::string standard = velkari::support::codec::base64_encode(
        R"({"username":")" + env("QRV_REGISTRY_USER2") + R"(","password":")" + env("QRV_REGISTRY_PASSWORD2") +
        R"(","auth":null,"email":null,"serveraddress":")" + registry +
        R"(","identitytoken":null,"registrytoken":null})");
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);

    for (const auto& c : cases) {
        auto auth = registry_auth_header(c.user, c.password, registry);
        auto pulled = drive(client.create_image(registry + c.image, auth));
        if (!c.failure) {
            EXPECT_TRUE(pulled) << c.what << ": " << to_string(pulled.error());
            continue;
        }
        ASSERT_FALSE(pulled) << c.what;
        EXPECT_EQ(pulled.error().kind, *c.failure) << c.what << ": " << debug_string(pulled.error());
        EXPECT_EQ(pulled.error().status, c.status) << c.what;
        EXPECT_FALSE(pulled.error().message.empty());
        // An error text may end up in a log, so it must not repeat the password.
        EXPECT_EQ(pulled.error().message.find(c.password), std::string::npos);
    }
}

// The same script runs without and with a terminal. The first gives separate, framed streams; the
// second gives one raw stream with carriage returns added.
TEST(DockerEngine, LogStreamsSeparateOutputAndOutliveTheRequestTimeout) {
    ContainerCleanup cleanup;
    auto client = local_client();
    // The log stream's own client: its time-out passes long before the last line comes.
    auto streaming = local_client(1500ms);
    struct Case {
        std::string what;
        bool tty;
        // Chunks in order of arrival. The 0.3 s sleep between out and err keeps the two streams
        // from overtaking each other.
        std::vector<std::pair<StreamKind, std::string>> expected;
    } cases[] = {
        {"multiplexed",
         false,
         {{StreamKind::stdout_, "out\n"}, {StreamKind::stderr_, "err\n"}, {StreamKind::stdout_, "late\n"}}},
        {"terminal", true, {{StreamKind::console, "out\r\nerr\r\nlate\r\n"}}},
    };
    for (const auto& c : cases) {
        std::string name = unique_name("logs");
        // "late" comes after the streaming client's time-out has long passed.
        std::string script = "echo out; sleep 0.3; echo err >&2; sleep 2.5; echo late";
        if (!c.tty) {
            // Created without a terminal, so the log comes in frames that name their stream.
            create(client, cleanup, name, plain_config({"sh", "-c", script}));
        } else {
            // The terminal flag is not part of the agent's create configuration; set it through the engine.
            cleanup.add(name);
            shell("curl -s -o /dev/null --unix-socket " + env("DOCKER_HOST").substr(7) +
                  " -H 'Content-Type: application/json' -d '{\"Image\":\"" + env("QRV_TEST_IMAGE") +
                  "\",\"Tty\":true,\"Cmd\":[\"sh\",\"-c\",\"" + script +
                  "\"],\"HostConfig\":{\"NetworkMode\":\"host\"}}' 'http://engine/v1.41/containers/create?name=" +
                  name + "'");
        }
        ASSERT_TRUE(drive(client.start_container(name)));
        // The log comes from the client with the 1.5 s time-out, while the script needs at least
        // 2.8 s. The stream therefore has to outlast the time-out that applies to a request.
        auto received = drive([&]() -> awaitable<std::vector<std::pair<StreamKind, std::string>>> {
            std::vector<std::pair<StreamKind, std::string>> got;
            LogsOptions options;
            options.follow = true;
            auto stream = co_await streaming.logs(name, options);  // terminal flag unknown: the client finds out
            EXPECT_TRUE(stream);
            if (!stream) co_return got;
            int timeouts = 0;
            for (;;) {
                // Short waits that give up and come back must not lose or spoil anything.
                auto event = co_await stream->next(50ms);
                // The error text is built just when the check fails; on success there is no error
                // to read.
                EXPECT_TRUE(event) << to_string(event.error());
                if (!event || event->type == LogStream::Event::Type::end) break;
                if (event->type == LogStream::Event::Type::timeout) {
                    ++timeouts;
                    continue;
                }
                // A terminal's stream has no frames, so its text may arrive cut at any point; the
                // pieces are joined before comparing. Framed chunks are kept apart, because there
                // the division is part of what is tested.
                if (!got.empty() && got.back().first == event->chunk.kind && event->chunk.kind == StreamKind::console)
                    got.back().second += event->chunk.bytes;
                else got.emplace_back(event->chunk.kind, event->chunk.bytes);
            }
            // The 2.5 s of silence are longer than a single 50 ms wait, so at least one time-out
            // must have occurred, or the short waits were not exercised.
            EXPECT_GT(timeouts, 0);
            // The end is lasting: asking again gives the end once more and does not block or fail.
            auto after = co_await stream->next();
            EXPECT_TRUE(after && after->type == LogStream::Event::Type::end);
            co_return got;
        }());
        EXPECT_EQ(received, c.expected) << c.what;
    }
}

// Following the log of a container that has exited must still end by itself once the stored lines
// are read.
TEST(DockerEngine, TimestampedLogsFromAStoppedContainerEndTheStream) {
    ContainerCleanup cleanup;
    auto client = local_client();
    std::string name = unique_name("stamped");
    create(client, cleanup, name, plain_config({"sh", "-c", "for i in 1 2 3; do echo line$i; done"}));
    // The loop that follows looks every 50 ms, at most 200 times, so it gives up after about 10 s.
    ASSERT_TRUE(drive(client.start_container(name)));
    // Wait for the container to finish: the log of a stopped container is complete.
    for (int i = 0; i < 200 && drive(client.inspect_container(name))->running; ++i) std::this_thread::sleep_for(50ms);
    auto lines = drive([&]() -> awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        LogsOptions options;
        options.follow = true;
        options.timestamps = true;
        options.tty = false;
        auto stream = co_await client.logs(name, options);
        if (!stream) co_return out;
        for (;;) {
            auto event = co_await stream->next();
            // Leaves on the end and on an error alike; a stream that broke early shows as too few
            // lines.
            if (!event || event->type != LogStream::Event::Type::chunk) break;
            out.push_back(event->chunk.bytes);
        }
        co_return out;
    }());
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // The engine puts its timestamp and one space before the text. The text has no space of
        // its own, so the first one found is the separator.
        auto space = lines[i].find(' ');
        ASSERT_NE(space, std::string::npos);
        EXPECT_EQ(lines[i].substr(space + 1), "line" + std::to_string(i + 1) + "\n");
        // The character before the separator closes the timestamp; Z marks UTC.
        EXPECT_EQ(lines[i][space - 1], 'Z') << lines[i];
    }
}

}  // namespace

namespace {

// Counts the entries of /proc/self/fd. The descriptor that the listing itself opens is included,
// but equally in each call, so two counts can be compared.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

}  // namespace

// A consumer that falls behind a busy log (the agent pauses after every batch it ships) gets every
// line in order; the connection rests meanwhile. A stream dropped while its reader waits for the
// consumer closes its connection.
TEST(DockerEngine, ASlowConsumerGetsEveryLineAndADroppedStreamClosesItsConnection) {
    ContainerCleanup cleanup;
    auto client = local_client();
    std::string name = unique_name("busy");
    constexpr int total = 20000;  // about 300 kB: more than the socket buffers and the reader's queue
    // The container prints its lines and then sleeps, so its log stays open and the reader stops
    // by its own count, not at the stream's end.
    create(client, cleanup, name,
           plain_config({"sh", "-c",
                         fmt::format("busybox awk 'BEGIN {{for (i = 1; i <= {}; i++) printf \"line %d\\n\", i}}'; "
                                     "exec sleep 60",
                                     total)}));
    ASSERT_TRUE(drive(client.start_container(name)));
    // Taken before the first log request; the count at the end must return to this value.
    const std::size_t descriptors_before = open_descriptors();

    // Reads up to stop_after lines and then leaves the function, which drops the stream while the
    // engine still holds it open. It is a named object because both drive calls below run
    // coroutines that use its captures.
    auto read_lines = [&](int stop_after) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        LogsOptions options;
        options.follow = true;
        options.tty = false;
        auto stream = co_await client.logs(name, options);
        EXPECT_TRUE(stream);
        if (!stream) co_return out;
        auto ex = co_await boost::asio::this_coro::executor;
        while (static_cast<int>(out.size()) < stop_after) {
            auto event = co_await stream->next(5s);
            if (!event || event->type != LogStream::Event::Type::chunk) break;
            out.push_back(event->chunk.bytes);
            // Pauses 100 ms after each 2500 lines: eight times for the full log, once for the
            // shorter read of 3000.
            if (out.size() % 2500 == 0) {
                // Behind: the engine has more to send than the connection holds.
                boost::asio::steady_timer pause(ex, 100ms);
                co_await pause.async_wait(velkari::support::async::use_awaitable);
            }
        }
        co_return out;  // the stream is dropped here, its reader waiting for room
    };

    auto all = drive(read_lines(total));
    ASSERT_EQ(all.size(), std::size_t(total));
    // Each line is compared with its number, so a lost, doubled or misplaced line is reported at
    // the first position where it matters.
    for (int i = 0; i < total; ++i) ASSERT_EQ(all[i], fmt::format("line {}\n", i + 1)) << "at " << i;

    // Drops the stream with 17000 lines still unread, so its reader has more to deliver than it
    // will get rid of.
    auto some = drive(read_lines(3000));
    EXPECT_EQ(some.size(), 3000u);
    // A connection left open by either read would show as an extra descriptor.
    EXPECT_EQ(open_descriptors(), descriptors_before);
}

// A log stream dropped in any state of its reader closes its connection at once, while the runtime
// runs on: the engine sees the connection go and no descriptor stays open. The reader may be
// reading (the consumer has taken everything), resting with a full queue (a busy log the consumer
// has fallen behind on) or finished (the stream ended, its last items still queued).
TEST(DockerClient, ADroppedLogStreamClosesItsConnectionInEveryStateOfItsReader) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    // The framing and chunking of the followed-lines test, repeated for any number of lines. The
    // longest text, with a five-digit number, has 32 bytes and still fits the single length byte.
    auto chunks_of = [](int lines) {
        std::string chunks;
        for (int i = 0; i < lines; ++i) {
            const std::string text = "2024-05-01T12:00:00Z line " + std::to_string(i) + "\n";
            std::string frame{'\x01', 0, 0, 0, 0, 0, 0, static_cast<char>(text.size())};
            frame += text;
            chunks += fmt::format("{:x}\r\n{}\r\n", frame.size(), frame);
        }
        return chunks;
    };
    // How much the consumer takes decides what the reader is doing at the moment of the drop.
    enum class Consumer { takes_all, takes_one, takes_none };
    // The first two answers lack the final zero-size chunk, so their streams stay open. The third
    // has it, so its reader can finish while the three lines are still queued.
    struct Case {
        const char* reader;
        std::string answer;
        Consumer consumer;
    } cases[] = {
        {"reading", head + chunks_of(3), Consumer::takes_all},
        // Megabytes: more than the socket buffers and the reader's queue hold.
        {"resting on a full queue", head + chunks_of(100000), Consumer::takes_one},
        {"finished", head + chunks_of(3) + "0\r\n\r\n", Consumer::takes_none},
    };
    for (const auto& c : cases) {
        ScriptedSocket peer(
            [&](const std::string& h) -> std::optional<std::string> {
                if (h.starts_with("GET /_ping ")) return ping_answer("1.43");
                return c.answer;
            },
            true);
        auto client = *Client::connect_unix(peer.host());
        // The test runs its own context so that the runtime keeps going after the consumer has
        // ended. The closing of the connection must come from dropping the stream, not from
        // tearing down the context.
        asio::io_context io(2);
        // Keeps run() from returning on the two threads while no work is pending.
        auto work = asio::make_work_guard(io);
        std::thread workers[] = {std::thread([&] { io.run(); }), std::thread([&] { io.run(); })};
        // The runtime's own descriptors (the reactor's) exist once it has waited for something.
        asio::co_spawn(io, velkari::support::async::sleep_for(1ms), asio::use_future).get();
        // The baseline: the peer and the runtime exist, but the client has not connected yet.
        const std::size_t before = open_descriptors();

        auto consume = [&]() -> awaitable<void> {
            LogsOptions options{.follow = true, .timestamps = true, .tail = "", .tty = false};
            std::string id = "p";
            auto stream = co_await client.logs(id, options);
            EXPECT_TRUE(stream);
            if (!stream) co_return;
            // Reads until 300 ms pass without an event, which leaves the queue empty and the
            // reader waiting for data.
            if (c.consumer == Consumer::takes_all) {
                for (;;) {
                    const std::optional<std::chrono::steady_clock::duration> wait = 300ms;
                    auto event = co_await stream->next(wait);
                    if (!event || event->type != LogStream::Event::Type::chunk) break;
                }
            } else {
                if (c.consumer == Consumer::takes_one) {
                    // An empty limit means waiting for as long as it takes; the single event shows
                    // that the stream has begun to flow.
                    const std::optional<std::chrono::steady_clock::duration> no_limit;
                    co_await stream->next(no_limit);
                }
                co_await velkari::support::async::sleep_for(300ms);  // the reader fills its queue
            }
        };  // the stream is dropped at the end
        // Blocks the test's thread until the consumer has returned and the stream is gone; the
        // runtime threads go on.
        asio::co_spawn(io, consume(), asio::use_future).get();

        bool released = false;
        for (int i = 0; i < 500 && !released; ++i) {
            // Two connections were made, one for the ping and one for the log. Closing takes a
            // moment on both sides, so this looks every 10 ms for up to about 5 s.
            released = peer.closed() == 2 && open_descriptors() == before;
            if (!released) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(released) << c.reader << ": " << peer.closed() << " of 2 connections closed, " << open_descriptors()
                              << " descriptors open, " << before << " before";
        // The context is a local of this loop, and a std::thread that is still joinable ends the
        // program when destroyed, so the threads are stopped and joined before either goes out of
        // scope.
        work.reset();
        io.stop();
        for (auto& w : workers) w.join();
    }
}

namespace {

// An engine stand-in on a Unix socket for one pull: it answers the version ping, then sends the
// pull's progress as a chunked stream, a line every `gap`, and then ends the stream or falls
// silent until the client goes. Blocking sockets on a thread of its own.
class PacedPull {
public:
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns; its connection waits until the thread accepts it.
    PacedPull(int lines, std::chrono::milliseconds gap, bool ends) : acceptor_(io_), ping_(io_), pull_(io_) {
        path_ = (std::filesystem::temp_directory_path() / (unique_name("pull") + ".sock")).string();
        asio::local::stream_protocol::endpoint ep(path_);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        thread_ = std::thread([this, lines, gap, ends] {
            boost::system::error_code ec;
            // Depends on the order of connections: the first is taken as the version ping, the
            // second as the pull. If either fails, the thread ends without marking the client as
            // gone.
            if (!accept_request(ping_)) return;
            asio::write(ping_, asio::buffer(ping_answer("1.43")), ec);
            if (!accept_request(pull_)) return;
            // Goes out together with the first progress line, because the buffer is written inside
            // the loop; at least one line is needed for the client to see an answer.
            std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (int i = 0; i < lines && !ec; ++i) {
                const std::string line = R"({"status":"Downloading","progressDetail":{"current":)" + std::to_string(i) +
                                         R"(,"total":100},"id":"a"})"
                                         "\n";
                out += fmt::format("{:x}\r\n{}\r\n", line.size(), line);
                asio::write(pull_, asio::buffer(out), ec);
                out.clear();
                // The gap also follows the last line, so the end of the stream comes one gap after
                // it.
                std::this_thread::sleep_for(gap);
            }
            // The zero-size chunk ends the body. Without it the client cannot tell a finished pull
            // from a silent one and is left to its progress limit.
            if (ends) asio::write(pull_, asio::buffer(std::string("0\r\n\r\n")), ec);
            char byte;
            while (!ec) pull_.read_some(asio::buffer(&byte, 1), ec);  // until the client closes
            // Set once the read fails, which is how the client's closing shows on a blocking
            // socket.
            client_closed_ = true;
        });
    }
    ~PacedPull() {
        // Wakes the thread wherever it blocks, should the client never come or never go.
        for (int fd : {acceptor_.native_handle(), pull_.native_handle()})
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        // The thread uses the members, so it must have ended before they are destroyed.
        thread_.join();
        // Binding created the socket's file, and closing the socket does not remove it.
        std::filesystem::remove(path_);
    }
    std::string host() const { return "unix://" + path_; }
    bool client_closed() const { return client_closed_; }

private:
    // Takes one connection and reads up to the blank line that ends the request's head. The
    // content is not examined; false means that the accept or the read failed.
    bool accept_request(asio::local::stream_protocol::socket& socket) {
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        asio::streambuf head;
        if (!ec) asio::read_until(socket, head, "\r\n\r\n", ec);
        return !ec;
    }

    // Declared first because the acceptor and sockets are built on it and must be destroyed before
    // it.
    asio::io_context io_;
    asio::local::stream_protocol::acceptor acceptor_;
    asio::local::stream_protocol::socket ping_;
    asio::local::stream_protocol::socket pull_;
    std::string path_;
    // Written by the engine's thread and polled by the test's.
    std::atomic<bool> client_closed_{false};
    std::thread thread_;
};

}  // namespace

// The progress limit bounds each wait for the pull's next progress, not the pull: progress that
// keeps coming may take as long as it needs, a stream that falls silent fails the pull as a
// time-out naming the limit once the limit has passed, and its connection closes.
TEST(DockerClient, APullEndsWhenItsProgressFallsSilentForTheProgressLimit) {
    // Shorter than the whole first pull, which takes 2 s, but three times the 200 ms between its
    // lines. A limit on the total would fail that case.
    constexpr auto limit = 600ms;
    struct Case {
        const char* what;
        int lines;
        std::chrono::milliseconds gap;
        // Whether the engine finishes the stream or leaves it open without a further line.
        bool ends;
        bool ok;
    } cases[] = {
        {"progress every 200 ms for 2 s, then the end", 10, 200ms, true, true},
        {"a line, then silence", 1, 0ms, false, false},
    };
    for (const auto& c : cases) {
        PacedPull engine(c.lines, c.gap, c.ends);
        // The progress limit is given apart from the request time-out, which keeps its default
        // here.
        auto client = *Client::connect_unix(engine.host(), default_timeout, limit);
        const auto began = std::chrono::steady_clock::now();
        auto pulled = drive(client.create_image("localhost:5000/apps/x:1", "creds"));
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(pulled.has_value(), c.ok) << c.what;
        if (!c.ok && !pulled) {
            EXPECT_EQ(pulled.error().kind, Error::Kind::timeout) << c.what;
            EXPECT_EQ(pulled.error().message, "reading the pull progress: no progress for 600 ms") << c.what;
            // The failure must not come before the limit has passed. The upper bound is wide, so a
            // slow machine does not fail the test while a pull that hangs on does.
            EXPECT_GE(took, limit) << c.what;
            EXPECT_LT(took, limit + 10s) << c.what;
        }
        // The engine's thread notices the closing a little later, so the flag is polled for up to
        // about 5 s. This holds for both cases: a finished pull closes its connection too.
        for (int i = 0; i < 500 && !engine.client_closed(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(engine.client_closed()) << c.what;
    }
}
