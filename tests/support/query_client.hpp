#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "line_client.hpp"

namespace tq::test {

// The answer to a QueryDirty, decoded.
struct QueryAnswer {
    enum class Kind { WarmingUp, DirtyPaths, Error, Unexpected };
    Kind kind = Kind::Unexpected;
    std::vector<std::string> paths;  // DirtyPaths
    std::string text;                // the error's message, or the unexpected reply
};
void PrintTo(const QueryAnswer& answer, std::ostream* out);

QueryAnswer decode_query_answer(const Reply& reply);

// One connection to a daemon, speaking its commands about repository roots.
class QueryClient {
public:
    explicit QueryClient(const DaemonProcess& daemon);

    QueryAnswer query(const std::filesystem::path& root);
    // Ack, or the reply that came instead.
    std::string prune(const std::filesystem::path& root, const std::vector<std::string>& paths);
    std::string reset(const std::filesystem::path& root);

private:
    std::string nonce_;
    LineClient client_;
};

}  // namespace tq::test
