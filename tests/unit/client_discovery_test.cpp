// Written with POSIX path texts.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "discovery.hpp"
#include "temp_dir.hpp"

namespace tq::client {
namespace {

// The first text has the daemon's own layout, line breaks included. The second shows that member
// order is free and that an unknown member such as "version" is ignored.
TEST(ClientEndpointRecordTest, ReadsTheDaemonsFileAndToleratesOtherMemberOrders) {
    Result<EndpointRecord> record =
        parse_endpoint_record("{\n  \"addr\": \"127.0.0.1:49731\",\n  \"nonce\": \"ab12\",\n  \"pid\": 4242\n}");
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->addr, "127.0.0.1:49731");
    EXPECT_EQ(record->nonce, "ab12");
    EXPECT_EQ(record->pid, 4242u);

    Result<EndpointRecord> reordered =
        parse_endpoint_record(R"({"pid":4294967295,"version":2,"nonce":"n","addr":"[::1]:1"})");
    ASSERT_TRUE(reordered) << reordered.error().message();
    // The largest value 32 bits hold; one more is refused in the next test.
    EXPECT_EQ(reordered->pid, 4294967295u);
}

TEST(ClientEndpointRecordTest, NamesWhatIsMissing) {
    // why is only the tail of the message; the common prefix is added in the comparison.
    struct Case {
        const char* text;
        const char* why;
    };
    // Empty text and an object cut off before its brace both count as "not JSON". A pid given as a
    // string, below zero or one past the 32-bit range, 4294967296, gets the same message as a
    // missing one would need: no usable process id.
    for (const Case& c : {
             Case{"", "not JSON"},
             Case{R"({"addr":"127.0.0.1:1","nonce":"n","pid":1)", "not JSON"},
             Case{R"(["127.0.0.1:1","n",1])", "not a JSON object"},
             Case{R"({"nonce":"n","pid":1})", "no string member \"addr\""},
             Case{R"({"addr":"127.0.0.1:1","nonce":7,"pid":1})", "no string member \"nonce\""},
             Case{R"({"addr":"127.0.0.1:1","nonce":"n","pid":"1"})", "no process id \"pid\""},
             Case{R"({"addr":"127.0.0.1:1","nonce":"n","pid":-1})", "no process id \"pid\""},
             Case{R"({"addr":"127.0.0.1:1","nonce":"n","pid":4294967296})", "no process id \"pid\""},
         }) {
        Result<EndpointRecord> record = parse_endpoint_record(c.text);
        ASSERT_FALSE(record) << c.text;
        EXPECT_EQ(record.error().message(), std::string("malformed discovery file: ") + c.why) << c.text;
    }
}

TEST(ClientEndpointFileTest, TellsAMissingFileFromAnUnreadableOrBrokenOne) {
    test::TempDir dir;
    auto path = dir.path() / "daemon-endpoint.json";

    Result<EndpointRecord> missing = read_endpoint_file(path.native());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no daemon running: " + path.string() + " not found");

    // A directory in the file's place exists but cannot be read as a file. This works even for
    // root, whom permission bits would not stop.
    std::filesystem::create_directory(path);
    Result<EndpointRecord> directory = read_endpoint_file(path.native());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "cannot read the discovery file " + path.string());
    // The directory has to go first, or the stream below could not create a file of that name.
    std::filesystem::remove(path);

    std::ofstream(path) << "{\"addr\":";
    Result<EndpointRecord> broken = read_endpoint_file(path.native());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "cannot use the discovery file " + path.string());
    // The outer message names the file and the parser's own message travels as its single cause,
    // so both the place and the reason reach the user.
    ASSERT_EQ(broken.error().causes().size(), 1u);
    EXPECT_EQ(broken.error().causes()[0], "malformed discovery file: not JSON");
}

TEST(ClientDaemonAddressTest, AcceptsLoopbackSocketAddressesOnly) {
    Result<asio::ip::tcp::endpoint> v4 = parse_daemon_address("127.0.0.1:49731");
    ASSERT_TRUE(v4) << v4.error().message();
    // Endpoint equality covers address and port together.
    EXPECT_EQ(*v4, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 49731));
    Result<asio::ip::tcp::endpoint> v6 = parse_daemon_address("[::1]:80");
    ASSERT_TRUE(v6) << v6.error().message();
    EXPECT_EQ(*v6, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 80));

    // Each text fails on its form: a missing or empty port, 65536 as one above the largest port, a
    // host name, which is not resolved, IPv6 without brackets, IPv4 within them, an unclosed
    // bracket, and a space inside the port.
    for (const char* invalid : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "localhost:80",
                                "::1:80", "[127.0.0.1]:80", "[::1:80", "127.0.0.1:8 0"}) {
        Result<asio::ip::tcp::endpoint> address = parse_daemon_address(invalid);
        ASSERT_FALSE(address) << invalid;
        EXPECT_EQ(address.error().message(), "invalid daemon address \"" + std::string(invalid) + "\"");
    }
    for (const char* remote : {"10.0.0.1:80", "0.0.0.0:80", "[::]:80", "[2001:db8::1]:80"}) {
        Result<asio::ip::tcp::endpoint> address = parse_daemon_address(remote);
        ASSERT_FALSE(address) << remote;
        EXPECT_EQ(address.error().message(),
                  "refusing the daemon address \"" + std::string(remote) + "\": not a loopback address");
    }
}

}  // namespace
}  // namespace tq::client

#endif
