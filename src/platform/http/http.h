// The one HTTP client every outside request goes through (libcurl). Each service owns its own
// client: its own connections, nothing shared. Every status comes back as an answer; only a
// failure to get one is a failure, and a time-out is told apart from the rest. No request waits
// for ever: 30 s to connect, and an abort when under 1 byte/s arrives for 60 s. Redirects are
// handed back, never followed, so a key header never reaches another host. Request headers are
// never logged.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.h"

namespace trelm::platform {

enum class HttpFailure { Timeout, Network };

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string url;                                        // without the query
    std::vector<std::pair<std::string, std::string>> query;  // percent-encoded here, in this order
    std::vector<HttpHeader> headers;                         // sent as they are; never logged
    std::optional<std::string> user_agent;                   // none: no User-Agent header
    std::size_t body_limit = 16u * 1024 * 1024;
};

struct HttpResponse {
    long status = 0;
    // The last answer's headers, names in lower case, values without surrounding spaces and
    // tabs; a repeated name keeps its first value.
    std::map<std::string, std::string> headers;
    std::string body;
    bool body_over_limit = false;             // the body was cut at the limit
    std::optional<HttpFailure> body_failure;  // the transfer broke after the status arrived

    const std::string* header(std::string_view lower_name) const;
};

class HttpClient {
public:
    // Proxy settings come from the usual environment variables; TLS is checked against the
    // system's certificate store.
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Blocks. One request at a time per client; a second caller waits for the first.
    Result<HttpResponse, HttpFailure> get(const HttpRequest& request);

private:
    std::mutex mutex_;
    void* handle_ = nullptr;  // CURL*, kept for connection reuse
};

// The base address tests may put in place of the shipped host, or the shipped one.
std::string service_base(const std::map<std::string, std::string>& endpoints, const std::string& key,
                         std::string_view shipped);

}  // namespace trelm::platform
