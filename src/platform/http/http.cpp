// libcurl easy handles, one per request in flight, reset before each request so that no option
// of an earlier request leaks into the next; idle handles are kept for reuse. The handles of one
// client share a CURLSH (DNS, TLS sessions, connections) under one mutex per shared kind. Headers are collected from the callback and reset at each
// status line, so a 100 Continue never lends its headers to the real answer.
#include "platform/http/http.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace trelm::platform {
namespace {

// The function-local static runs curl_global_init exactly once per process, even when several
// threads construct clients at once; a failure panics rather than returning.
void global_init_once() {
    static const bool done = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) trelm_panic("libcurl ne démarre pas");
        return true;
    }();
    (void)done;
}

// Per-request state reached by both callbacks through their user pointer; it lives in get's frame
// for the length of curl_easy_perform.
struct Transfer {
    HttpResponse response;
    std::size_t limit = 0;
    // Set by any status line, so get can tell a request that never got an answer from one that
    // broke after its status arrived.
    bool status_seen = false;
    long status = 0;  // of the last status line
    const HttpRequest* request = nullptr;
};

std::optional<std::uint64_t> announced_length(const HttpResponse& response) {
    const std::string* text = response.header("content-length");
    // At most 19 digits keeps value * 10 + digit inside uint64; signs, spaces and an empty value
    // yield no length, e.g. "1024" gives 1024 but "+5" gives none.
    if (!text || text->empty() || text->size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view strip(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Header lines arrive with their CRLF, so the end trim also drops carriage return and line
    // feed.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                              value.back() == '\n'))
        value.remove_suffix(1);
    return value;
}

// "HTTP/1.1 404 Not Found" -> 404; 0 when unreadable.
long status_of_line(std::string_view line) {
    auto space = line.find(' ');
    // Needs three characters after the first space: "HTTP/2 200\r\n" reads 200, while "HTTP/1.1
    // 20" gives 0.
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    long status = 0;
    for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// libcurl calls this once per header line, status line and blank terminator included; returning
// anything other than the line's size aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->response.headers.clear();
        transfer->status_seen = true;
        transfer->status = status_of_line(line);
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        // The end of one answer's headers: an interim 1xx goes on to the real answer.
        bool interim = transfer->status >= 100 && transfer->status <= 199;
        // A status of 0 from an unreadable line counts as not 200 here, so its body is skipped
        // too.
        if (transfer->request->body_of_200_only && !interim && transfer->status != 200) {
            transfer->response.body_skipped = true;
            return 0;  // ends the transfer before any body byte
        }
        return line.size();
    }
    auto colon = line.find(':');
    // A line with no colon, or a name of zero length, is passed over without being stored.
    if (colon == std::string_view::npos || colon == 0) return line.size();
    std::string name;
    for (char c : line.substr(0, colon)) name += ascii_lower(c);
    transfer->response.headers.emplace(std::move(name), std::string(strip(line.substr(colon + 1))));
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // The check comes before the append, so a piece that would cross the limit is dropped whole:
    // with limit 10 and 8 bytes held, a 4-byte piece aborts and 8 bytes remain.
    if (transfer->response.body.size() + bytes > transfer->limit) {
        transfer->response.body_over_limit = true;
        return 0;  // aborts the transfer: nothing past the limit is ever held
    }
    transfer->response.body.append(data, bytes);
    if (transfer->request->progress)
        transfer->request->progress(transfer->response.body.size(), announced_length(transfer->response));
    return bytes;
}

std::string escape(CURL* curl, const std::string& text) {
    // curl_easy_escape takes an int length; its buffer is copied out and then released with
    // curl_free.
    char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    if (!escaped) trelm_panic("mémoire épuisée");
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

HttpFailure failure_of(CURLcode code) {
    // Every code other than a time-out is reported as a network failure.
    return code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::Timeout : HttpFailure::Network;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view lower_name) const {
    // Stored names were lowered by on_header, so callers must pass the name in lower case.
    auto found = headers.find(std::string(lower_name));
    return found == headers.end() ? nullptr : &found->second;
}

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    // One mutex per curl_lock_data value, indexed by that value in the lock callbacks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // at() throws for a lock kind past the array rather than touching memory outside it.
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

}  // namespace

HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {
    global_init_once();
    shared_->share = curl_share_init();
    if (!shared_->share) trelm_panic("libcurl ne crée pas de client");
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    // The locks live inside the heap-held Shared, so the address handed to libcurl stays fixed for
    // the client's life.
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, &shared_->locks);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpClient::~HttpClient() {
    // Every request has returned by now: a client outlives its callers.
    for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
    curl_share_cleanup(shared_->share);
}

void* HttpClient::take_handle() {
    {
        std::lock_guard lock(idle_mutex_);
        if (!idle_.empty()) {
            void* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    CURL* handle = curl_easy_init();
    if (!handle) trelm_panic("libcurl ne crée pas de client");
    return handle;
}

void HttpClient::give_back(void* handle) {
    std::lock_guard lock(idle_mutex_);
    idle_.push_back(handle);
}

Result<HttpResponse, HttpFailure> HttpClient::get(const HttpRequest& request) {
    CURL* curl = static_cast<CURL*>(take_handle());
    // Gives the handle back on every exit from get, the early failure return included.
    struct Return {
        HttpClient* client;
        CURL* curl;
        ~Return() { client->give_back(curl); }
    } give_back_at_end{this, curl};
    // curl_easy_reset clears the options of the previous request while keeping the handle's open
    // connections and caches.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);

    std::string url = request.url;
    for (std::size_t i = 0; i < request.query.size(); ++i) {
        url += i == 0 ? '?' : '&';
        url += escape(curl, request.query[i].first) + "=" + escape(curl, request.query[i].second);
    }
    curl_slist* headers = nullptr;
    // The header texts are kept beside the list so they can be wiped once the transfer ends.
    std::vector<std::string> lines;
    lines.reserve(request.headers.size());
    for (const auto& header : request.headers) {
        lines.push_back(header.name + ": " + header.value);
        headers = curl_slist_append(headers, lines.back().c_str());
    }
    bool names_accept = false;
    // Names are compared in lower case, so a header named "ACCEPT" also stops the empty Accept
    // line from being added.
    for (const auto& header : request.headers) {
        std::string lower;
        for (char c : header.name) lower += ascii_lower(c);
        if (lower == "accept") names_accept = true;
    }
    // An empty "Accept:" line tells libcurl to send no Accept header of its own.
    if (!request.default_accept && !names_accept) headers = curl_slist_append(headers, "Accept:");
    Transfer transfer;
    transfer.limit = request.body_limit;
    transfer.request = &request;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
    if (request.total_limit)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.total_limit->count())));
    // An announced length past the limit stops the request before any body byte is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    if (request.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent->c_str());
    // The list stays null when the request has no headers and keeps the default Accept.
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // libcurl reports 0 here when no response code was received.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The options point at this frame's buffers: clear them before they go.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_SHARE, nullptr);
    // Header values may carry keys, so the list's copies and the local strings are zeroed with
    // sodium_memzero before their memory is released.
    for (curl_slist* node = headers; node; node = node->next) sodium_memzero(node->data, std::strlen(node->data));
    curl_slist_free_all(headers);
    for (auto& line : lines) sodium_memzero(line.data(), line.size());

    // A length announced past the limit becomes an ordinary answer with an empty body and the
    // over-limit flag, not a failure.
    if (code == CURLE_FILESIZE_EXCEEDED) {
        transfer.response.body.clear();
        transfer.response.body_over_limit = true;
        code = CURLE_OK;
    }
    bool stopped_here = transfer.response.body_over_limit || transfer.response.body_skipped;
    // A write error caused by this file's own callbacks returning 0 is expected: with
    // body_of_200_only and a 404, on_header stops the transfer and the 404 is returned as an
    // answer.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && stopped_here)) {
        // With no status there is no answer to return; once a status exists, the answer is kept
        // and the break is recorded in body_failure.
        if (!transfer.status_seen || status == 0) return fail(failure_of(code));
        transfer.response.body_failure = failure_of(code);
    }
    // libcurl's code is preferred; the status parsed from the last status line fills in when
    // libcurl reports 0.
    transfer.response.status = status != 0 ? status : transfer.status;
    return std::move(transfer.response);
}

std::string service_base(const std::map<std::string, std::string>& endpoints, const std::string& key,
                         std::string_view shipped) {
    // An entry under `key` replaces the shipped address; with no entry the shipped one is used.
    auto found = endpoints.find(key);
    return found == endpoints.end() ? std::string(shipped) : found->second;
}

}  // namespace trelm::platform
