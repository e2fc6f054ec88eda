// The one HTTP client every outside request goes through (libcurl). Each service owns its own
// client: its own connections, nothing shared with another service. One client serves several
// threads at once: each request gets an easy handle of its own, and the client's handles share
// DNS answers, TLS sessions and open connections. Every status comes back as an answer; only a
// failure to get one is a failure, and a time-out is told apart from the rest. No request waits
// for ever: 30 s to connect, and an abort when under 1 byte/s arrives for 60 s; a caller that
// holds something others wait for adds a limit on the whole request. Redirects are
// handed back, never followed, so a key header never reaches another host. Request headers are
// never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // A body (announced by Content-Length or received) past the limit is never read further.
    std::size_t body_limit = 16u * 1024 * 1024;
    // false: no Accept header at all, unless `headers` names one (libcurl sends "*/*" otherwise).
    bool default_accept = true;
    // The whole request, connection and body included; past it the answer is a time-out.
    std::optional<std::chrono::milliseconds> total_limit;
    long stall_seconds = 60;  // abort when under 1 byte/s arrives for this long
    // Called on the requesting thread after each piece of the body: bytes so far, and the
    // announced length when there is one.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> announced)> progress;
    // true: an answer whose status is not 200 ends with its headers; its body is never read
    // (the connection is dropped), so a failed answer costs no download.
    bool body_of_200_only = false;
};

struct HttpResponse {
    long status = 0;
    // The last answer's headers, names in lower case, values without surrounding spaces and
    // tabs; a repeated name keeps its first value.
    std::map<std::string, std::string> headers;
    std::string body;
    // The body was cut at the limit, or its announced length was past it (then nothing was read).
    bool body_over_limit = false;
    bool body_skipped = false;  // not 200 under `body_of_200_only`: the body was left unread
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

    // Blocks the calling thread only; other threads' requests on this client run meanwhile.
    Result<HttpResponse, HttpFailure> get(const HttpRequest& request);

private:
    struct Shared;
    void* take_handle();
    void give_back(void* handle);

    std::unique_ptr<Shared> shared_;  // the CURLSH and the locks its callbacks take
    std::mutex idle_mutex_;           // guards idle_ only; never held during a transfer
    std::vector<void*> idle_;         // CURL* handles between requests, kept for reuse
};

// The base address tests may put in place of the shipped host, or the shipped one.
std::string service_base(const std::map<std::string, std::string>& endpoints, const std::string& key,
                         std::string_view shipped);

}  // namespace trelm::platform
