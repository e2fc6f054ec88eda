/*
 * Tests the trelm-media request handler and the request table behind it. Malformed or refused
 * requests get a bare 400 and touch nothing. Requests for the same key share one read job on a
 * bounded queue, and all of them are answered when that job completes. The table caps waiters per
 * key at 32 and distinct pending pictures at 256. A completion counts only if its request number
 * and icon stamp match the current job, and a ParkedResponder answers at most once. The last test
 * covers the job queue itself: sends only ever try, and the queue closes once every sender is
 * gone.
 */
#include <gtest/gtest.h>

#include "media_fixture.h"

namespace {

using namespace trelm::media;
using trelm::testing::empty_headers;
using trelm::testing::MediaTable;
using trelm::testing::picture;
using trelm::testing::picture_headers;

// Shared by several tests to compare job keys and to count the waiters parked on the cover of app
// 570.
const MediaKey cover_570{570, MediaKind::Cover};

// Each case differs from an accepted request in a single respect: window name or its case, method
// or its case, a query (even an empty one), a port, userinfo, scheme spelling, host form, an
// unknown or percent-encoded kind, a missing path or id, or id 0.
TEST(MediaScheme, EveryRefusalIsBareAndLeavesNoTrace) {
    struct Case {
        const char* window;
        const char* method;
        const char* uri;
    };
    const std::vector<Case> cases = {
        {"other", "GET", "trelm-media://localhost/570/hero"},
        {"Main", "GET", "trelm-media://localhost/570/hero"},
        {"main", "POST", "trelm-media://localhost/570/hero"},
        {"main", "HEAD", "trelm-media://localhost/570/hero"},
        {"main", "get", "trelm-media://localhost/570/hero"},
        {"main", "GET", "trelm-media://localhost/570/hero?v=1"},
        {"main", "GET", "trelm-media://localhost/570/hero?"},
        {"main", "GET", "trelm-media://localhost:80/570/hero"},
        {"main", "GET", "trelm-media://user@localhost/570/hero"},
        {"main", "GET", "trelm-mediax://localhost/570/hero"},
        {"main", "GET", "TRELM-MEDIA://localhost/570/hero"},
        {"main", "GET", "http://trelm-media.localhost/570/hero"},
        {"main", "GET", "trelm-media://localhost/570/unknown"},
        {"main", "GET", "trelm-media://localhost/570/%63over"},
        {"main", "GET", "trelm-media://localhost"},
        {"main", "GET", "trelm-media://localhost/"},
        {"main", "GET", "trelm-media://localhost/0/cover"},
    };
    MediaTable table;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        // The test relies on every refusal being answered synchronously and in call order, so
        // answers line up with cases by index.
        media_protocol_handler(table.states, {c.window, c.method, c.uri}, table.recorder());
    }
    ASSERT_EQ(table.answers->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto answer = table.answers->at(i);
        EXPECT_EQ(answer.status, 400) << cases[i].uri;
        EXPECT_TRUE(answer.headers.empty()) << cases[i].uri;
        EXPECT_TRUE(answer.body.empty());
    }
    // Refusals at parse time leave no entry, take no request number and queue no job, unlike the
    // capacity refusal further down, which is counted.
    EXPECT_EQ(table.pending(), 0u);
    EXPECT_EQ(table.counter(), 0u);
    EXPECT_TRUE(table.take_jobs().empty());
}

// A default States has no media service, so even a well-formed cover request ends in 404 with the
// plain-error headers; picture_answer's flag only switches the fresh or stale marking in the
// headers.
TEST(MediaScheme, ExactAnswers) {
    trelm::app::States without_service;
    MediaResponse answer;
    media_protocol_handler(without_service, {"main", "GET", "trelm-media://localhost/570/cover"},
                           [&](MediaResponse r) { answer = std::move(r); });
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.headers, empty_headers);
    EXPECT_TRUE(answer.body.empty());

    auto image = picture("\x89PNG bytes", "image/png");
    auto fresh = picture_answer(*image, false);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.headers, picture_headers("image/png", "fresh"));
    EXPECT_EQ(fresh.body, image->bytes);
    EXPECT_EQ(picture_answer(*image, true).headers, picture_headers("image/png", "stale"));
    EXPECT_EQ(refused_answer().headers.size(), 0u);
}

// Two requests for the cover and one for the hero produce two jobs. The duplicate cover request is
// parked on the first entry and takes no number, so the hero job is number 2, not 3.
TEST(MediaTable, ManyRequestsOneJobOneCompletion) {
    MediaTable table;
    table.get("/570/cover");
    table.get("/570/cover");
    table.get("/570/hero");
    auto jobs = table.take_jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].key, cover_570);
    EXPECT_EQ(jobs[0].request_number, 1u);
    EXPECT_EQ(jobs[1].request_number, 2u);
    EXPECT_EQ(table.waiters(cover_570), 2u);
    EXPECT_EQ(table.answers->size(), 0u);

    auto image = picture();
    // One completion answers every parked waiter for that key, each with the same bytes.
    complete_media_job(*table.shared, jobs[0], image, false, false);
    ASSERT_EQ(table.answers->size(), 2u);
    for (int i : {0, 1}) {
        EXPECT_EQ(table.answers->at(i).status, 200);
        EXPECT_EQ(table.answers->at(i).headers, picture_headers("image/png", "fresh"));
        EXPECT_EQ(table.answers->at(i).body, image->bytes);
    }
    EXPECT_EQ(table.pending(), 1u);  // the hero is still waiting
    complete_media_job(*table.shared, jobs[1], nullptr, false, false);
    // A completion with no picture turns into a 404 and removes the entry.
    EXPECT_EQ(table.answers->at(2).status, 404);
    EXPECT_EQ(table.pending(), 0u);
}

// The first 32 requests park on one entry; the 33rd is refused with a 404 at once and queues no
// job of its own.
TEST(MediaTable, ThirtyTwoWaitersAtMost) {
    MediaTable table;
    for (int i = 0; i < 33; ++i) table.get("/570/cover");
    ASSERT_EQ(table.answers->size(), 1u);  // the 33rd, at once
    EXPECT_EQ(table.answers->at(0).status, 404);
    EXPECT_EQ(table.waiters(cover_570), 32u);
    auto jobs = table.take_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    complete_media_job(*table.shared, jobs[0], picture(), false, false);
    ASSERT_EQ(table.answers->size(), 33u);
    for (std::size_t i = 1; i < 33; ++i) EXPECT_EQ(table.answers->at(i).status, 200);
}

// 256 distinct keys fill the table. Key 257 is refused with a 404 and leaves no entry, yet it
// still advances the counter.
TEST(MediaTable, TwoHundredFiftySixPicturesAtMost) {
    MediaTable table;
    for (int app = 1; app <= 256; ++app) table.get("/" + std::to_string(app) + "/cover");
    EXPECT_EQ(table.pending(), 256u);
    EXPECT_EQ(table.answers->size(), 0u);
    table.get("/257/cover");
    ASSERT_EQ(table.answers->size(), 1u);
    EXPECT_EQ(table.answers->at(0).status, 404);
    EXPECT_EQ(table.pending(), 256u);
    EXPECT_EQ(table.counter(), 257u);  // the refused request counted too
    // A key that is already pending parks as a second waiter instead of being refused, so the
    // limit counts entries, not requests.
    table.get("/7/cover");
    EXPECT_EQ(table.answers->size(), 1u);
    EXPECT_EQ(table.waiters({7, MediaKind::Cover}), 2u);
}

TEST(MediaTable, FullReadQueueLeavesNoEntry) {
    MediaTable table;
    // Filling the read queue with dummy jobs makes the table's own send fail, which must undo the
    // entry it just made.
    for (std::size_t i = 0; i < queue_capacity; ++i) ASSERT_TRUE(table.read_queue.first.try_send(MediaJob{}));
    table.get("/570/cover");
    ASSERT_EQ(table.answers->size(), 1u);
    EXPECT_EQ(table.answers->at(0).status, 404);
    EXPECT_EQ(table.answers->at(0).headers, empty_headers);
    EXPECT_EQ(table.pending(), 0u);
    EXPECT_EQ(table.counter(), 1u);
}

// Each altered job differs from the admitted one in only one field: the request number in the
// first, the icon stamp (5) in the second. Neither may answer or free the waiter.
TEST(MediaTable, AnOlderCompletionChangesNothing) {
    MediaTable table;
    table.get("/570/cover");
    auto job = table.take_jobs().at(0);
    for (auto older : {MediaJob{job.icon_stamp, job.key, job.request_number + 1},
                       MediaJob{std::uint64_t{5}, job.key, job.request_number}}) {
        complete_media_job(*table.shared, older, picture(), false, false);
        EXPECT_EQ(table.answers->size(), 0u);
        EXPECT_EQ(table.waiters(cover_570), 1u);
        EXPECT_FALSE(is_current_job(*table.shared, older));
    }
    EXPECT_TRUE(is_current_job(*table.shared, job));
}

TEST(MediaTable, StalePictureServedWhileItIsRefreshed) {
    MediaTable table;
    table.get("/570/cover");
    auto job = table.take_jobs().at(0);
    auto stale = picture("old bytes", "image/jpeg");
    // With both flags set, the waiter gets the picture marked stale and the entry stays, so later
    // requests are served from it.
    complete_media_job(*table.shared, job, stale, true, true);
    ASSERT_EQ(table.answers->size(), 1u);
    EXPECT_EQ(table.answers->at(0).headers, picture_headers("image/jpeg", "stale"));
    // Later requests are answered at once from the entry and are not parked.
    table.get("/570/cover");
    ASSERT_EQ(table.answers->size(), 2u);
    EXPECT_EQ(table.answers->at(1).headers, picture_headers("image/jpeg", "stale"));
    EXPECT_EQ(table.answers->at(1).body, "old bytes");
    EXPECT_EQ(table.waiters(cover_570), 0u);
    EXPECT_TRUE(table.take_jobs().empty());
    // The refresh ends with nobody left to answer; the next request makes a new job.
    complete_media_job(*table.shared, job, nullptr, false, false);
    EXPECT_EQ(table.answers->size(), 2u);
    EXPECT_EQ(table.pending(), 0u);
    table.get("/570/cover");
    auto next = table.take_jobs();
    ASSERT_EQ(next.size(), 1u);
    // The request answered from the stale entry took no number, so the new job is 2.
    EXPECT_EQ(next[0].request_number, 2u);
}

TEST(MediaTable, UnwantedIconIsNeverServedStale) {
    MediaTable table;
    const std::string icon = "/570/ach-0123456789abcdef0123456789abcdef01234567-png";
    table.get(icon);
    auto job = table.take_jobs().at(0);
    EXPECT_FALSE(job.icon_stamp);  // no scope at admission
    // The same stale flags that kept the cover entry alive give a 404 here, because the job
    // carries no icon stamp.
    complete_media_job(*table.shared, job, picture(), true, true);
    ASSERT_EQ(table.answers->size(), 1u);
    EXPECT_EQ(table.answers->at(0).status, 404);
    EXPECT_EQ(table.pending(), 0u);
}

// Expected order: the dropped responder answers 404 on destruction, the second answer of "twice"
// is ignored, and only moved_to answers for the moved pair before the check.
TEST(MediaTable, ParkedResponderAnswersExactlyOnce) {
    std::vector<int> statuses;
    {
        ParkedResponder dropped([&](MediaResponse r) { statuses.push_back(r.status); });
    }
    ParkedResponder twice([&](MediaResponse r) { statuses.push_back(r.status); });
    twice.answer(picture(), false);
    twice.answer(nullptr, false);
    ParkedResponder moved_from([&](MediaResponse r) { statuses.push_back(r.status); });
    ParkedResponder moved_to(std::move(moved_from));
    moved_to.answer(nullptr, false);
    EXPECT_EQ(statuses, (std::vector<int>{404, 200, 404}));
}

TEST(MediaQueues, TryOnlyAndClosedWhenSendersAreGone) {
    // Capacity 2: the third try_send fails at once instead of blocking.
    auto [sender, receiver] = make_job_queue<int>(2);
    EXPECT_TRUE(sender.try_send(1));
    EXPECT_TRUE(sender.try_send(2));
    EXPECT_FALSE(sender.try_send(3));
    EXPECT_EQ(receiver.receive(), 1);
    {
        JobSender<int> copy = sender;
        // One slot was freed by the receive above, so a copy of the sender can still fill it.
        EXPECT_TRUE(copy.try_send(4));
    }
    { JobSender<int> last = std::move(sender); }  // the last sender goes
    // After the last sender goes, receive drains what is queued in order and only then returns
    // nullopt.
    EXPECT_EQ(receiver.receive(), 2);
    EXPECT_EQ(receiver.receive(), 4);
    EXPECT_EQ(receiver.receive(), std::nullopt);

    auto [orphan, gone] = make_job_queue<int>(2);
    { auto dropped = std::move(gone); }
    // With the receiver gone, sending fails even though the queue has room.
    EXPECT_FALSE(orphan.try_send(1));
}

}  // namespace
